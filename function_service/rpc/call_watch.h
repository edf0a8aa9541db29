// Watches connections whose reading thread is running a call itself. A call seen at a tick
// once it has run kMinAge, or seen at two ticks in a row, is reported as stalled, once, so that
// its connection can move reading to another thread: within about kIdleTick of its start.
// Ticks come every kTick while a call runs at them, every kIdleTick otherwise, and stop after
// kIdleTicks without a call, until the next call starts.
//
// REQUIRES: a Watched registers before its first call and leaves before it is destroyed.
//
// Why: running a call on the thread that read it saves a thread wake-up per call, the largest
// cost of a call on a machine with one or two CPUs; the watch keeps a slow call from holding up
// the requests behind it, at the price of a timer wake-up per tick while calls run, and none on
// the path of a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace function_service {

class Watched {
 public:
  // Nonzero while the reading thread runs a call: that call's number, never reused. Set by
  // start_call.
  std::atomic<std::uint64_t> calling{0};

  // Called by the reading thread as it starts call `number`.
  void start_call(std::uint64_t number);

 protected:
  ~Watched() = default;

 private:
  friend class CallWatch;
  // The object kept alive while stalled() runs; empty when it is going away.
  virtual std::shared_ptr<Watched> share() = 0;
  // Called on the watch's thread, without its lock, for a call seen running at two ticks.
  virtual void stalled(std::uint64_t call) = 0;

  std::atomic<std::int64_t> started_{0};  // steady-clock nanoseconds at the call's start
  std::uint64_t seen_ = 0;                // the watch's own: `calling` at the last tick
  std::uint64_t reported_ = 0;            // the last call reported
};

class CallWatch {
 public:
  static constexpr std::chrono::microseconds kTick{200};
  static constexpr std::chrono::microseconds kIdleTick{400};
  static constexpr std::chrono::microseconds kMinAge{150};
  static constexpr int kIdleTicks = 250;

  // The process's watch, started with its first connection and never destroyed.
  static CallWatch& shared();

  void add(Watched* w);
  void remove(Watched* w);

  // Called by start_call: wakes the watch if it sleeps.
  void call_started() {
    if (sleeping_.load(std::memory_order_seq_cst) != 0) wake();
  }

  // A stalled report that could not be acted on is repeated at the next tick.
  static void report_again(Watched* w) { w->reported_ = 0; }

 private:
  CallWatch() = default;
  void wake();
  void run();
  struct Seen {
    bool changed = false;  // a call started or ended since the last tick
    bool running = false;  // a call runs now
  };
  Seen tick();

  std::mutex mutex_;
  std::vector<Watched*> watched_;  // under mutex_
  std::atomic<std::uint32_t> sleeping_{0};
  bool started_ = false;  // under mutex_
};

}  // namespace function_service
