// The right to run an event loop, held by one thread at a time and marked while its holder runs
// a call. The holder marks each call with start(), and after it calls release(): true means it
// still holds the role; false means another thread took it meanwhile with take(), so the caller
// must leave the loop without touching it again. For one call exactly one of release() and
// take() succeeds, and whatever the holder wrote before start() is visible to a taker.
// REQUIRES: call numbers are nonzero and never reused on one role.
#pragma once

#include <atomic>
#include <cstdint>

namespace function_service {

class ReadingRole {
 public:
  // By the holder, as it starts call `number` at `now_ns` (steady clock).
  void start(std::uint64_t number, std::int64_t now_ns) {
    started_.store(now_ns, std::memory_order_relaxed);
    calling_.store(number, std::memory_order_seq_cst);
  }

  // By the holder, once call `number` has ended.
  bool release(std::uint64_t number) { return swap_out(number); }

  // By any thread: takes the role from a holder still inside call `number`.
  bool take(std::uint64_t number) { return swap_out(number); }

  // The call the holder runs now, or 0; and when it started (meaningful only while it runs: a
  // start time newer than the call only makes the call look younger).
  std::uint64_t calling() const { return calling_.load(std::memory_order_seq_cst); }
  std::int64_t started_ns() const { return started_.load(std::memory_order_relaxed); }

 private:
  bool swap_out(std::uint64_t number) {
    std::uint64_t expected = number;
    return calling_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }

  std::atomic<std::uint64_t> calling_{0};
  std::atomic<std::int64_t> started_{0};
};

}  // namespace function_service
