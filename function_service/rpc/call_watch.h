// Watches event loops whose holding thread runs a call itself (reading_role.h). A call is
// reported as running long, once, when two looks in a row see it and it is at least `min_age`
// old: a look delayed by a busy machine alone, or two looks close together, never make a fast
// call look slow. Its loop then passes to another thread.
//
// Looks come soon (within `tick`, or as the call comes of age) while a call needs them: one seen
// at the last look and still running, or one already `min_age` old when first seen. While every
// call a look sees is new and young, the loops are making progress, and the wait grows, doubling
// from `tick` (`idle_tick` when no call runs) up to `max_tick`; so a call running long is
// reported within about `max_tick` + `tick` of its start. After `idle_looks` looks in a row
// without a change and without a call, the watch sleeps until the next call starts.
//
// REQUIRES: a Watched registers before its first call and leaves before it is destroyed.
//
// Why: running a call on the loop's own thread saves a thread wake-up per call, the largest
// cost of a call on a machine with one or two CPUs; the watch keeps a slow call from holding up
// the rest of its loop, at the price of a timer wake-up per look, few while calls are short,
// and none on the path of a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/reading_role.h"

namespace function_service {

class Watched {
 public:
  ReadingRole& role() { return role_; }

 protected:
  ~Watched() = default;

 private:
  friend class CallWatch;
  // The object kept alive while stalled() runs; empty when it is going away.
  virtual std::shared_ptr<Watched> share() = 0;
  // On the watch's thread, without its lock, for a call running long. False when nothing could
  // be done about it yet (no thread to be had): the call is reported again at the next look.
  virtual bool stalled(std::uint64_t call) = 0;

  ReadingRole role_;
  std::uint64_t seen_ = 0;      // the watch's own: the call running at the last look
  std::uint64_t reported_ = 0;  // the watch's own: the last call reported
};

class CallWatch {
 public:
  struct Options {
    std::chrono::nanoseconds tick = std::chrono::microseconds(200);
    std::chrono::nanoseconds idle_tick = std::chrono::microseconds(400);
    std::chrono::nanoseconds max_tick = std::chrono::microseconds(400);
    std::chrono::nanoseconds min_age = std::chrono::microseconds(150);
    int idle_looks = 25;
  };
  // What look() returns when the watch should sleep until a call starts.
  static constexpr std::chrono::nanoseconds kUntilWoken{-1};

  // A watch without a thread of its own: its owner drives look() and the sleep.
  explicit CallWatch(Options options) : options_(options) {}
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // The process's watch, whose thread starts with the first add() and is never stopped.
  static CallWatch& shared();

  void add(Watched* w);
  void remove(Watched* w);

  // By a holder right after role().start(): wakes the watch if it sleeps.
  void call_started() {
    if (sleeping_.load(std::memory_order_seq_cst) != 0) wake();
  }

  // One look at every watched loop at `now_ns` (steady clock): reports what runs long and
  // returns the wait before the next look, or kUntilWoken.
  std::chrono::nanoseconds look(std::int64_t now_ns);

  // After look() returned kUntilWoken: marks the watch asleep, unless a call runs (one that
  // started before the mark was missed by call_started): then false, and the watch looks on.
  bool begin_sleep();
  bool asleep() const { return sleeping_.load(std::memory_order_seq_cst) != 0; }

 private:
  void wake();
  void run();

  const Options options_;
  std::mutex mutex_;
  std::vector<Watched*> watched_;  // under mutex_
  bool thread_started_ = false;    // under mutex_; the shared watch only
  bool own_thread_ = false;
  int idle_ = 0;   // the looking thread's own, like quiet_
  int quiet_ = 0;  // looks in a row that saw only new, young calls, or none
  std::atomic<std::uint32_t> sleeping_{0};
};

}  // namespace function_service
