// The Runtime API rows: the cold start (exec, one poll answered 500, exit) and a warm run of
// invocations, each of the product against the floor; and api_loop_bench's in-process
// figures of one cycle.
#pragma once

#include "bench/function_bench/options.h"
#include "bench/function_bench/runtime_api_stub.h"

namespace function_bench {

// Wall, CPU, page faults and syscalls of a cold start, for the product (and its stripped copy
// with --stripped) against the floor.
void bench_cold(const Options& o, RuntimeApi& api);

// CPU and syscalls per cycle, the cold start's share taken off (measured first, its rows not
// kept, when bench_cold has not run), and the peak RSS of the loop.
void bench_api_warm(const Options& o, RuntimeApi& api);

// o.api_loop's two loops in interleaved repetitions; the median of each.
void bench_api_in_process(const Options& o, bool quick);

}  // namespace function_bench
