// The RPC rows: calls back to back and pipelined on each placement, the product against the
// thread-per-connection and the epoll floors; with a slow function, a call behind a slow one
// and many slow calls in flight; and stalled peers beside live connections.
#pragma once

#include "bench/function_bench/options.h"
#include "bench/function_bench/placement.h"

namespace function_bench {

// Every RPC case on every placement, the slow-call cases with o.slow, then the stalled peers.
void bench_rpc(const Options& o);

// On 4 connections, a call sent 2 ms into a 20 ms call of o.slow: its reply latency. No floor.
void bench_behind_slow(const Options& o, const Placement& where);

// 1 and 16 connections each keeping 64 calls of 5 ms in flight, against the floor running
// each call on a thread of its own.
void bench_pipelined_slow(const Options& o, const Placement& where);

// 16 peers that send calls with 64 KiB replies and never read them, beside 64 connections
// calling back to back: their calls/s against the same without the stalled peers (the floor
// column), and how long a new connection waits for its first reply.
void bench_stalled_peers(const Options& o);

}  // namespace function_bench
