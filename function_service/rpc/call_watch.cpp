#include "rpc/call_watch.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <new>

#include "rpc/futex.h"

namespace function_service {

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
  for (;;) {
    timespec rest{0, static_cast<long>(std::chrono::nanoseconds(kTick).count())};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) != 0) {
    }
    if (tick()) {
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

bool CallWatch::tick() {
  struct Stalled {
    std::shared_ptr<Watched> w;
    std::uint64_t call;
  };
  static thread_local std::vector<Stalled> stalled;
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Watched* w : watched_) {
      const std::uint64_t call = w->calling.load(std::memory_order_acquire);
      if (call != w->seen_) {
        active = true;
      } else if (call != 0) {
        active = true;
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
  return active;
}

}  // namespace function_service
