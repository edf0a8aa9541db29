#include "rpc/call_watch.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <new>

#include "rpc/futex.h"

namespace function_service {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Watched::start_call(std::uint64_t number) {
  started_.store(now_ns(), std::memory_order_relaxed);
  calling.store(number, std::memory_order_seq_cst);
  CallWatch::shared().call_started();
}

CallWatch& CallWatch::shared() {
  static CallWatch* watch = new CallWatch();
  return *watch;
}

void CallWatch::add(Watched* w) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    watched_.push_back(w);
  } catch (const std::bad_alloc&) {
    return;  // unwatched: its calls run on its reading thread, one after another
  }
  if (!started_) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64u << 10);
    pthread_t thread;
    // Without a thread now, the next connection tries again.
    started_ = pthread_create(
                   &thread, &attr,
                   [](void* watch) -> void* {
                     static_cast<CallWatch*>(watch)->run();
                     return nullptr;
                   },
                   this) == 0;
    pthread_attr_destroy(&attr);
  }
}

void CallWatch::remove(Watched* w) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    if (watched_[i] == w) {
      watched_[i] = watched_.back();
      watched_.pop_back();
      return;
    }
  }
}

void CallWatch::wake() {
  if (sleeping_.exchange(0, std::memory_order_seq_cst) != 0) futex_wake(sleeping_);
}

void CallWatch::run() {
  // The tick is short; the default slack would stretch it by a quarter.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  int idle = 0;
  std::chrono::microseconds next = kIdleTick;
  for (;;) {
    timespec rest{0, static_cast<long>(std::chrono::nanoseconds(next).count())};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) != 0) {
    }
    const Seen seen = tick();
    next = seen.running ? kTick : kIdleTick;
    if (seen.changed || seen.running) {
      idle = 0;
      continue;
    }
    if (++idle < kIdleTicks) continue;
    // A call that starts from here on sees the flag and wakes the watch; one that started
    // before is seen below.
    sleeping_.store(1, std::memory_order_seq_cst);
    bool calls = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Watched* w : watched_) calls = calls || w->calling.load(std::memory_order_seq_cst) != 0;
    }
    if (!calls) {
      while (sleeping_.load(std::memory_order_acquire) != 0) futex_wait(sleeping_, 1);
    }
    sleeping_.store(0, std::memory_order_relaxed);
    idle = 0;
  }
}

CallWatch::Seen CallWatch::tick() {
  struct Stalled {
    std::shared_ptr<Watched> w;
    std::uint64_t call;
  };
  static thread_local std::vector<Stalled> stalled;
  Seen seen;
  {
    const std::int64_t now = now_ns();
    constexpr std::int64_t kMinAgeNs = std::chrono::nanoseconds(kMinAge).count();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Watched* w : watched_) {
      const std::uint64_t call = w->calling.load(std::memory_order_acquire);
      if (call != w->seen_) seen.changed = true;
      if (call == 0) {
        w->seen_ = 0;
        continue;
      }
      seen.running = true;
      // A start time newer than the call only makes the call look younger.
      const bool old =
          call == w->seen_ || now - w->started_.load(std::memory_order_relaxed) >= kMinAgeNs;
      if (old) {
        if (w->reported_ != call) {
          if (std::shared_ptr<Watched> kept = w->share()) {
            try {
              stalled.push_back({std::move(kept), call});
              w->reported_ = call;
            } catch (const std::bad_alloc&) {
            }
          }
        }
      }
      w->seen_ = call;
    }
  }
  for (Stalled& s : stalled) s.w->stalled(s.call);
  stalled.clear();
  return seen;
}

}  // namespace function_service
