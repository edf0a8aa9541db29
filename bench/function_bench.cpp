// The built function against the floor program (bench/floor), each started as a child process
// and run in alternating rounds so that the noise of a shared machine falls on both alike;
// every figure is the median over rounds. Prints one table: product, floor, product / floor.
//
//   cold start  exec, one poll answered 500, the log line, exit: wall time, CPU time and page
//               faults of the child (wait4), syscalls from exec to exit
//   api warm    a run of --cycles invocations over the Runtime API: CPU and syscalls per cycle
//               (the cold start's share taken off), peak RSS
//   rpc         a load client of one thread per connection calling Invoke back to back on 1, 16
//               and 64 connections, and 16 calls kept in flight on one connection: calls/s, p50
//               and p99 latency, server CPU per call (the child's CPU over its whole life), its
//               output going to a pipe, as in the service. Each case runs with the server
//               unpinned, pinned to one CPU and to two (the client on the other CPUs), and on
//               four CPUs that each also run a busy loop the benchmark starts and stops itself.
//   rpc slow calls  with --slow=PATH: 1 and 16 connections each keeping 64 calls of 5 ms in
//               flight, against the floor running each on a thread of its own.
//   rpc behind a slow call  with --slow=PATH (bench/slow_function): on 4 connections, a call
//               sent 2 ms into a 20 ms call on the same connection: its reply latency, p50 and
//               p99, which bounds how soon it was read and started. No floor: the floor runs
//               a connection's calls one after another.
//
// Syscalls are counted with the raw_syscalls:sys_enter tracepoint through perf_event_open,
// attached to the child before it execs; where that is not permitted the column reads n/a.
//
//   api cycle   with --api-loop=PATH, api_loop_bench's in-process figures: CPU and heap
//               allocations per cycle of the client path against its bare socket loop
//
//   function_bench --bootstrap=PATH --floor=PATH [--stripped=PATH] [--api-loop=PATH] [--slow=PATH]
//                  [--runs=N] [--rounds=N] [--cycles=N] [--seconds=S] [--only=cold,api,rpc|slow]
//                  [--quick]
//
// The cases live in bench/function_bench/: the children and their accounting (child.h), the
// CPU placements (placement.h), the Runtime API rows (api_cases.h), the RPC load client
// (rpc_load.h) and rows (rpc_cases.h), and the table with its verdicts (table.h).
#include <signal.h>

#include <cstdio>
#include <string>

#include "bench/function_bench/api_cases.h"
#include "bench/function_bench/options.h"
#include "bench/function_bench/placement.h"
#include "bench/function_bench/rpc_cases.h"
#include "bench/function_bench/runtime_api_stub.h"
#include "bench/function_bench/table.h"

using namespace function_bench;

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: function_bench --bootstrap=PATH --floor=PATH [--stripped=PATH] "
                 "[--api-loop=PATH] [--slow=PATH] "
                 "[--runs=N] [--rounds=N] [--cycles=N] [--seconds=S] [--only=cold,api,rpc] "
                 "[--quick]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  RuntimeApi api;
  if (o.only.find("cold") != std::string::npos) {
    progress("cold start, " + std::to_string(o.runs) + " runs of each program");
    bench_cold(o, api);
  }
  if (o.only.find("api") != std::string::npos) {
    progress("api warm, " + std::to_string(o.rounds) + " rounds of " + std::to_string(o.cycles) +
             " cycles");
    bench_api_warm(o, api);
  }
  if (o.only.find("api") != std::string::npos && !o.api_loop.empty()) {
    progress("api cycle in-process");
    bench_api_in_process(o, o.quick);
  }
  if (o.only.find("rpc") != std::string::npos) {
    bench_rpc(o);
  } else if (o.only.find("slow") != std::string::npos && !o.slow.empty()) {
    // The slow-call and stalled-peer cases alone.
    for (const Placement& where : placements()) {
      const BusyLoops load(where);
      progress("rpc call behind a slow one" + where.name);
      bench_behind_slow(o, where);
      if (!where.loaded) bench_pipelined_slow(o, where);
    }
    bench_stalled_peers(o);
  }
  print_table();
  for (const Row& r : rows()) {
    // A case that did not run (syscall counts may be unavailable; negative CPU is noise).
    if ((r.product < 0 || (r.floor < 0 && r.floor != kNoFloor)) && r.unit != "calls" &&
        r.unit != "ns" && r.unit != "allocs" && r.unit != "switches")
      return 1;
  }
  return 0;
}
