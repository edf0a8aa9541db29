/*
 * Measures RPC servers under load: each measurement starts a server on a free port, drives it from
 * client threads in this process, then kills and reaps it. Rounds alternate between the programs
 * or variants compared, and medians over the rounds become the rows. bench_rpc is the entry that
 * walks the placements and holds the busy loops for as long as one placement is measured. The
 * plain cases go through run_rpc, while the slow-call and stalled-peer cases drive their
 * connections here. Threads write to slots of their own, which are read only after they are
 * joined.
 */
#include "bench/function_bench/rpc_cases.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/function_bench/child.h"
#include "bench/function_bench/rpc_load.h"
#include "bench/function_bench/stats.h"
#include "bench/function_bench/table.h"
#include "rpc/function_records.h"

namespace function_bench {
namespace {

// On each connection: a 20 ms call, then 2 ms later a call that returns at once, whose reply
// latency is taken; again until `seconds` have passed.
void behind_slow(int port, const Placement& where, double seconds, std::vector<double>& out) {
  // Pid 0 means the calling thread, so just this client thread moves to the client's CPUs and the
  // rest of the benchmark keeps its mask.
  if (where.pinned) sched_setaffinity(0, sizeof where.client, &where.client);
  auto client = connect_client(port);
  if (!client) return;
  function_service::InvocationRequest slow = sample_request(), fast = sample_request();
  slow.payload = "sleep:20";
  fast.payload = "{}";
  ReplyReader reader(client->fd());
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  // Sequence numbers go in pairs, odd for the slow call and even for the fast one: 1 and 2, then 3
  // and 4.
  for (std::uint64_t seq = 1; Clock::now() < end; seq += 2) {
    if (!client->send_invoke(seq, slow)) return;
    // Gives the slow call time to be under way. A server that ran a connection's calls one after
    // another would then hold the fast reply for about 18 ms, the rest of the 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point sent = Clock::now();
    if (!client->send_invoke(seq + 1, fast)) return;
    // Both replies are read, in whichever order they arrive, so that the next pair starts on an
    // idle connection. Only the fast one's latency is kept.
    for (int replies = 0; replies < 2; ++replies) {
      std::uint64_t got = 0;
      std::size_t size = 0;
      if (!reader.next(&got, &size)) return;
      if (got == seq + 1) {
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    }
  }
}

// `connections` x 64 calls of 5 ms kept in flight, against the floor running each call on a
// thread of its own (FLOOR_SLEEP_MS), in turn.
double pipelined_slow_calls(const std::string& path, bool floor, int connections,
                            const Placement& where, double seconds) {
  constexpr int kDepth = 64;
  const int port = local_invoke::free_port();
  // Both programs get the same environment; the slow function takes its 5 ms from the payload and
  // the floor from FLOOR_SLEEP_MS, which is why the payloads below differ.
  Child c = spawn(path, {"_LAMBDA_SERVER_PORT=" + std::to_string(port), "FLOOR_SLEEP_MS=5"},
                  where.pinned ? &where.server : nullptr, {}, /*to_pipe=*/true);
  double cps = -1;
  if (local_invoke::RpcClient::connect(port)) {
    std::atomic<bool> stop{false};
    // One counter per connection, each written by a single thread and summed after the joins, so
    // no lock is needed.
    std::vector<std::uint64_t> calls(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < connections; ++k) {
      threads.emplace_back([&, k] {
        if (where.pinned) sched_setaffinity(0, sizeof where.client, &where.client);
        auto client = connect_client(port);
        if (!client) return;
        function_service::InvocationRequest slow = sample_request();
        slow.payload = floor ? "{}" : "sleep:5";
        ReplyReader reader(client->fd());
        std::uint64_t seq = 0;
        // Fills the window before any reply is read. With 64 calls of 5 ms in flight, one
        // connection can reach at most 64 / 0.005 = 12800 calls/s.
        for (int d = 0; d < kDepth; ++d) client->send_invoke(++seq, slow);
        // Each reply lowers the count and a successful new call raises it again, so the window
        // stays at 64 until stop is set. After that it drains to 0, and the thread ends with no
        // reply outstanding.
        for (int in_flight = kDepth; in_flight > 0; --in_flight) {
          std::uint64_t got = 0;
          std::size_t size = 0;
          if (!reader.next(&got, &size)) return;
          ++calls[k];
          if (!stop.load() && client->send_invoke(++seq, slow)) ++in_flight;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    // Taken after the joins because the total includes the replies drained after stop; dividing by
    // the nominal seconds would overstate the rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t total = 0;
    for (std::uint64_t n : calls) total += n;
    cps = static_cast<double>(total) / elapsed;
  }
  ::kill(c.pid, SIGKILL);
  reap(c);
  return cps;
}

}  // namespace

void bench_behind_slow(const Options& o, const Placement& where) {
  constexpr int kConnections = 4;
  std::vector<double> p50, p99;
  for (int i = 0; i < o.rounds; ++i) {
    // Each round has a fresh server, and one that cannot be connected to adds no sample to either
    // list.
    const int port = local_invoke::free_port();
    Child c = spawn(o.slow, {"_LAMBDA_SERVER_PORT=" + std::to_string(port)},
                    where.pinned ? &where.server : nullptr, {}, /*to_pipe=*/true);
    if (local_invoke::RpcClient::connect(port)) {
      std::vector<std::vector<double>> got(kConnections);
      std::vector<std::thread> threads;
      for (int k = 0; k < kConnections; ++k) {
        // std::thread copies its arguments, so cref and ref are needed to pass the placement and
        // the result vector by reference. Both outlive the threads, which are joined below.
        threads.emplace_back(behind_slow, port, std::cref(where), 2 * o.seconds, std::ref(got[k]));
      }
      for (std::thread& t : threads) t.join();
      std::vector<double> all;
      // The latencies of the four connections are pooled before the percentiles are taken, so a
      // round gives one p50 and one p99, and the rows show the median over rounds.
      for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
      p50.push_back(percentile(all, 0.5));
      p99.push_back(percentile(all, 0.99));
    }
    ::kill(c.pid, SIGKILL);
    reap(c);
  }
  add_row("rpc call behind a slow one" + where.name + ": p50", "us", median(p50), kNoFloor);
  add_row("rpc call behind a slow one" + where.name + ": p99", "us", median(p99), kNoFloor,
          "< 1000 us");
}

void bench_pipelined_slow(const Options& o, const Placement& where) {
  for (int connections : {1, 16}) {
    std::vector<double> cps[2];
    for (int i = 0; i < o.rounds; ++i) {
      // The slow function and the floor take turns within a round, so that both meet similar
      // machine conditions.
      for (int p = 0; p < 2; ++p) {
        cps[p].push_back(pipelined_slow_calls(p == 0 ? o.slow : o.floor, p == 1, connections, where,
                                              2 * o.seconds));
      }
    }
    add_row(
        "rpc " + std::to_string(connections) + " conn x 64 slow calls" + where.name + ": calls/s",
        "calls/s", median(cps[0]), median(cps[1]), ">= 0.8x");
  }
}

void bench_stalled_peers(const Options& o) {
  constexpr int kStalled = 16, kLive = 64;
  std::vector<double> with, without, first_ms;
  const std::string message(64 << 10, 'm');
  for (int i = 0; i < o.rounds; ++i) {
    for (bool stalled : {true, false}) {
      const int port = local_invoke::free_port();
      Child c = spawn(ECHO_PATH, {"_LAMBDA_SERVER_PORT=" + std::to_string(port)}, nullptr, {},
                      /*to_pipe=*/true);
      // Holds the stalled connections open until the end of this pass; dropping them earlier would
      // let the server see closed peers instead of silent ones.
      std::vector<std::unique_ptr<local_invoke::RpcClient>> peers;
      if (!local_invoke::RpcClient::connect(port)) {
        ::kill(c.pid, SIGKILL);
        reap(c);
        continue;
      }
      if (stalled) {
        function_service::InvocationRequest big = sample_request();
        const std::string payload = "{\"message\":\"" + message + "\"}";
        big.payload = payload;
        for (int p = 0; p < kStalled; ++p) {
          peers.push_back(connect_client(port));
          std::string bytes;
          // 256 calls with a 64 KiB message make about 16 MiB of replies per peer, or 256 MiB over
          // the 16 peers, none of it read.
          for (int k = 1; k <= 256; ++k) {
            peers.back()->encode_call("Function.Invoke", static_cast<std::uint64_t>(k),
                                      function_service::kInvocationRequestRecord, &big, bytes);
          }
          peers.back()->send_raw(bytes);
        }
        // Lets the unread replies pile up first, so that the live connections start against peers
        // that have already stalled.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::atomic<bool> stop{false};
      std::vector<LoadResult> results(kLive);
      std::vector<std::thread> threads;
      const Placement anywhere;
      const Clock::time_point t0 = Clock::now();
      for (int k = 0; k < kLive; ++k) {
        threads.emplace_back(drive, port, 1, std::cref(anywhere), std::cref(stop),
                             std::ref(results[k]));
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
      // A new connection meanwhile.
      if (auto fresh = connect_client(port)) {
        // The clock starts after the connection is made, so the figure covers the ping and its
        // reply but not the connect. The live load is still running, since stop is set only
        // afterwards.
        const Clock::time_point sent = Clock::now();
        local_invoke::RpcReply reply;
        // The ping is sent in both variants to keep them alike, but its time is kept only with
        // stalled peers.
        if (fresh->send_ping(1) && fresh->read_reply(&reply).ok() && stalled) {
          first_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
      }
      stop = true;
      for (std::thread& t : threads) t.join();
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      std::uint64_t calls = 0;
      for (const LoadResult& r : results) calls += r.calls;
      (stalled ? with : without).push_back(static_cast<double>(calls) / elapsed);
      ::kill(c.pid, SIGKILL);
      reap(c);
    }
  }
  add_row("rpc 64 conn beside 16 stalled peers: calls/s", "calls/s", median(with), median(without),
          ">= 0.9x");
  add_row("rpc new conn beside 16 stalled: 1st reply", "ms", median(first_ms), kNoFloor, "< 10 ms");
}

void bench_rpc(const Options& o) {
  // Measured once on the product and handed to each run, so that the floor can answer with replies
  // of the same size and the comparison is not one of payloads.
  const std::size_t reply_bytes = reply_size(o.bootstrap);
  if (reply_bytes == 0) std::fprintf(stderr, "rpc: the function gave no reply to calibrate on\n");
  struct Case {
    std::string name;
    int connections, depth;
  };
  const Case cases[] = {{"rpc 1 conn", 1, 1},
                        {"rpc 16 conn", 16, 1},
                        {"rpc 64 conn", 64, 1},
                        {"rpc 256 conn", 256, 1},
                        {"rpc 1 conn, 16 in flight", 1, 16}};
  for (const Placement& where : placements()) {
    // Lives for one pass of the placement loop, so the busy loops cover the slow-call cases below
    // too and are gone before the next placement starts.
    const BusyLoops load(where);
    for (const Case& k : cases) {
      const std::string name = k.name + where.name;
      progress(name + ", " + std::to_string(o.rounds) + " rounds");
      // The product, the thread-per-connection floor and the epoll floor, in turn.
      std::vector<double> cps[3], p50[3], p99[3], cpu[3], sw[3];
      for (int i = 0; i < o.rounds; ++i) {
        for (int p = 0; p < 3; ++p) {
          // Index 2 is the same floor binary as index 1, switched to its epoll mode by the last
          // argument.
          RpcFigures f = run_rpc(p == 0 ? o.bootstrap : o.floor, reply_bytes, k.connections,
                                 k.depth, where, o.seconds, p == 2);
          if (f.calls_per_s < 0) std::fprintf(stderr, "%s: a connection failed\n", name.c_str());
          cps[p].push_back(f.calls_per_s);
          p50[p].push_back(f.p50);
          p99[p].push_back(f.p99);
          cpu[p].push_back(f.cpu_ns_per_call);
          sw[p].push_back(f.switches_per_call);
        }
      }
      // These pick which targets apply: one holds for the first case only, many for 16 connections
      // and up, piped for the 16 in flight.
      const bool one = k.connections == 1 && k.depth == 1;
      const bool many = k.connections >= 16;
      const bool piped = k.depth > 1;
      add_row(name + ": calls/s", "calls/s", median(cps[0]), median(cps[1]));
      add_row(name + ": calls/s vs epoll", "calls/s", median(cps[0]), median(cps[2]),
              many ? ">= 0.9x" : "");
      add_row(name + ": p50", "us", median(p50[0]), median(p50[1]), one ? "<= 1.05x" : "");
      add_row(name + ": p99", "us", median(p99[0]), median(p99[1]), piped ? "< 2000 us" : "");
      add_row(name + ": server cpu/call", "ns", median(cpu[0]), median(cpu[1]));
      add_row(name + ": server cpu/call vs epoll", "ns", median(cpu[0]), median(cpu[2]),
              many ? "<= 1.15x" : "");
      add_row(name + ": switches/call", "switches", median(sw[0]), median(sw[1]));
      add_row(name + ": switches/call vs epoll", "switches", median(sw[0]), median(sw[2]));
    }
    if (!o.slow.empty()) {
      progress("rpc call behind a slow one" + where.name);
      bench_behind_slow(o, where);
      if (!where.loaded) bench_pipelined_slow(o, where);
    }
  }
  // Runs once, after the placements, because its server is never pinned.
  bench_stalled_peers(o);
}

}  // namespace function_bench
