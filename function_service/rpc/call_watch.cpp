/*
 * Finds calls that keep an event loop's thread busy too long, by polling each registered loop. One
 * thread alternates look(), which compares the running call with the one seen last time, and a
 * rest whose length look() chose. Once look() returns kUntilWoken, begin_sleep() sets sleeping_
 * and the thread waits on that futex until wake() clears it. mutex_ guards the list shared with
 * add() and remove(); the counters idle_ and quiet_ belong to the looking thread.
 */
#include "rpc/call_watch.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <new>

#include "rpc/futex.h"

namespace function_service {
namespace {

// look() subtracts started_ns() from this, so both must come from the steady clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CallWatch& CallWatch::shared() {
  // Never deleted, because the detached thread goes on using it while static objects are destroyed
  // at exit.
  static CallWatch* watch = [] {
    CallWatch* w = new CallWatch(Options{});
    w->own_thread_ = true;
    return w;
  }();
  return *watch;
}

void CallWatch::add(Watched* w) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    watched_.push_back(w);
  } catch (const std::bad_alloc&) {
    return;  // unwatched: its calls run on its loop's thread, one after another
  }
  // Tested under mutex_, so two loops added at once cannot start two threads.
  if (own_thread_ && !thread_started_) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64u << 10);
    pthread_t thread;
    // Without a thread now, the next loop tries again.
    thread_started_ = pthread_create(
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
      // Order carries no meaning, so the last entry fills the gap: removing B from {A, B, C, D}
      // leaves {A, D, C}. A pointer not in the list is ignored.
      watched_[i] = watched_.back();
      watched_.pop_back();
      return;
    }
  }
}

void CallWatch::wake() {
  // Several holders may have seen the mark; the exchange lets just one of them pay for the futex
  // call.
  if (sleeping_.exchange(0, std::memory_order_seq_cst) != 0) futex_wake(sleeping_);
}

bool CallWatch::begin_sleep() {
  // The mark must precede the check of the calls: a holder starts its call first and reads
  // sleeping_ second. In the other order a call starting in between could go unnoticed by both
  // sides.
  sleeping_.store(1, std::memory_order_seq_cst);
  bool calls = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Watched* w : watched_) calls = calls || w->role_.calling() != 0;
  }
  if (calls) sleeping_.store(0, std::memory_order_seq_cst);
  idle_ = 0;
  quiet_ = 0;
  return !calls;
}

void CallWatch::run() {
  // The tick is short; the default slack would stretch it by a quarter.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  for (;;) {
    const std::chrono::nanoseconds wait = look(now_ns());
    if (wait == kUntilWoken) {
      if (begin_sleep()) {
        while (sleeping_.load(std::memory_order_acquire) != 0) futex_wait(sleeping_, 1);
      }
      continue;
    }
    timespec rest{static_cast<time_t>(wait.count() / 1000000000),
                  static_cast<long>(wait.count() % 1000000000)};
    // An interrupted sleep leaves the remaining time in rest, and the loop sleeps just that.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) != 0) {
    }
  }
}

std::chrono::nanoseconds CallWatch::look(std::int64_t now) {
  struct Stalled {
    std::shared_ptr<Watched> w;
    std::uint64_t call;
  };
  static thread_local std::vector<Stalled> stalled;
  const std::int64_t min_age = options_.min_age.count();
  // The latest time of the next look, for a call that needs one soon.
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  std::int64_t due = kNone;
  bool changed = false, running = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Watched* w : watched_) {
      const std::uint64_t call = w->role_.calling();
      if (call != w->seen_) changed = true;
      if (call != 0) {
        running = true;
        const std::int64_t started = w->role_.started_ns();
        // With a min_age of 150 µs, a call started at 1000 µs and seen again at 1100 µs is due at
        // 1150 µs, a wait of 50 µs. A new, young call sets no due time.
        if (call == w->seen_ && now - started < min_age) {
          due = std::min(due, started + min_age);
        } else if (call == w->seen_ || now - started >= min_age) {
          due = std::min(due, now + options_.tick.count());
        }
      }
      const bool long_running = call != 0 && call == w->seen_ && w->reported_ != call &&
                                now - w->role_.started_ns() >= min_age;
      // Updated after long_running is computed; earlier, a call's first sighting would already
      // count as its second.
      w->seen_ = call;
      if (!long_running) continue;
      if (std::shared_ptr<Watched> kept = w->share()) {
        try {
          stalled.push_back({std::move(kept), call});
          w->reported_ = call;
        } catch (const std::bad_alloc&) {
        }
      }
    }
  }
  // Runs with mutex_ released, since stalled() may take a while and add() or remove() would block
  // meanwhile.
  for (Stalled& s : stalled) {
    if (!s.w->stalled(s.call)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Unless the loop has gone meanwhile, in which case it is no longer in the list.
      for (Watched* w : watched_) {
        if (w == s.w.get() && w->reported_ == s.call) w->reported_ = 0;
      }
    }
  }
  stalled.clear();
  if (due != kNone) {
    quiet_ = 0;
    idle_ = 0;
    return std::chrono::nanoseconds(std::max<std::int64_t>(due - now, 1));
  }
  const auto grown = [&](std::chrono::nanoseconds base) {
    return std::min(base * (std::int64_t{1} << quiet_), options_.max_tick);
  };
  if (running) {
    const std::chrono::nanoseconds wait = grown(options_.tick);
    // The cap keeps the shift in grown() small enough that the product does not overflow.
    quiet_ = std::min(quiet_ + 1, 16);
    idle_ = 0;
    return wait;
  }
  if (changed) idle_ = 0;
  // By default the 25th quiet look in a row ends the polling, after 24 waits of 400 µs, about 9.6
  // ms.
  if (++idle_ >= options_.idle_looks) return kUntilWoken;
  return grown(options_.idle_tick);
}

}  // namespace function_service
