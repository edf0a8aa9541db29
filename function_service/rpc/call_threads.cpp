#include "rpc/call_threads.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/futex.h"

namespace function_service {
namespace {

// A slot's life: free (on the free stack, or held by a thread about to park), idle (its thread
// sleeps, the slot is on the idle stack), claimed and assigned (a caller is handing it a task),
// retired (its thread timed out and left; the next caller to pop it frees it).
enum : std::uint32_t { kFree, kIdle, kClaimed, kAssigned, kRetired };

}  // namespace

struct alignas(64) CallThreads::Slot {
  std::atomic<std::uint32_t> state{kFree};
  std::function<void()> task;  // written by the claiming caller, read by the slot's thread
};

// Slot indexes. A plain stack under a lock: taken once per connection and once per call that
// outlives a tick of the call watch, never on the path of an ordinary call.
class CallThreads::IndexStack {
 public:
  explicit IndexStack(std::size_t n) { indexes_.reserve(n); }

  void push(std::uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    indexes_.push_back(index);  // never beyond the reserved capacity: one entry per slot
  }

  // An index, or -1 when empty.
  std::int64_t pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (indexes_.empty()) return -1;
    const std::uint32_t top = indexes_.back();
    indexes_.pop_back();
    return top;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> indexes_;
};

struct CallThreads::Start {
  CallThreads* pool;
  std::function<void()> task;
};

CallThreads::CallThreads(Options options)
    : options_(options),
      slots_(new Slot[options.max_idle]),
      idle_(std::make_unique<IndexStack>(options.max_idle)),
      free_(std::make_unique<IndexStack>(options.max_idle)) {
  for (std::size_t i = options.max_idle; i-- > 0;) free_->push(static_cast<std::uint32_t>(i));
}

CallThreads::~CallThreads() {
  stopping_.store(true, std::memory_order_release);
  while (live_.load(std::memory_order_acquire) != 0) {
    for (std::size_t i = 0; i < options_.max_idle; ++i) futex_wake(slots_[i].state);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CallThreads& CallThreads::shared() {
  // Never destroyed: detached threads park in it until the process ends.
  static CallThreads* threads = new CallThreads(Options{});
  return *threads;
}

bool CallThreads::run(std::function<void()> task) {
  for (std::int64_t i; (i = idle_->pop()) >= 0;) {
    Slot& slot = slots_[i];
    std::uint32_t idle = kIdle;
    if (slot.state.compare_exchange_strong(idle, kClaimed, std::memory_order_acquire)) {
      slot.task = std::move(task);
      slot.state.store(kAssigned, std::memory_order_release);
      futex_wake(slot.state);
      return true;
    }
    // Its thread timed out and left.
    slot.state.store(kFree, std::memory_order_relaxed);
    free_->push(static_cast<std::uint32_t>(i));
  }
  return start_thread(std::move(task));
}

bool CallThreads::start_thread(std::function<void()>&& task) {
  // The bound is checked and the thread counted in one step: callers racing for the last
  // thread cannot both pass.
  std::size_t live = live_.load(std::memory_order_acquire);
  do {
    if (options_.max_threads != 0 && live >= options_.max_threads) return false;
  } while (!live_.compare_exchange_weak(live, live + 1, std::memory_order_acq_rel));
  Start* start = new (std::nothrow) Start{this, nullptr};
  bool started = start != nullptr;
  if (started) {
    start->task = std::move(task);
    pthread_attr_t attr;
    started = pthread_attr_init(&attr) == 0;
    if (started) {
      const std::size_t stack = options_.stack_size != 0 ? options_.stack_size : kStackSize;
      pthread_attr_setstacksize(&attr, stack);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      started = pthread_create(&thread, &attr, &CallThreads::thread_main, start) == 0;
      pthread_attr_destroy(&attr);
    }
    if (!started) delete start;
  }
  if (!started) live_.fetch_sub(1, std::memory_order_acq_rel);
  return started;
}

void* CallThreads::thread_main(void* arg) {
  Start* start = static_cast<Start*>(arg);
  CallThreads* pool = start->pool;
  std::function<void()> task = std::move(start->task);
  delete start;
  pool->serve(std::move(task));
  return nullptr;
}

void CallThreads::serve(std::function<void()> task) {
  do {
    task();
    task = nullptr;  // what the task holds goes now, not when the thread is next used
  } while (park(&task));
  // Nothing of the pool may be touched after this.
  live_.fetch_sub(1, std::memory_order_acq_rel);
}

bool CallThreads::park(std::function<void()>* task) {
  if (stopping_.load(std::memory_order_acquire)) return false;
  const std::int64_t i = free_->pop();
  if (i < 0) return false;
  Slot& slot = slots_[i];
  slot.state.store(kIdle, std::memory_order_relaxed);
  parked_.fetch_add(1, std::memory_order_acq_rel);
  idle_->push(static_cast<std::uint32_t>(i));
  const auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
  for (;;) {
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kAssigned) {
      *task = std::move(slot.task);
      slot.task = nullptr;
      parked_.fetch_sub(1, std::memory_order_acq_rel);
      slot.state.store(kFree, std::memory_order_release);
      free_->push(static_cast<std::uint32_t>(i));
      return true;
    }
    if (state == kClaimed) {  // a task is on its way
      futex_wait(slot.state, kClaimed);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stopping_.load(std::memory_order_acquire)) {
      if (slot.state.compare_exchange_strong(state, kRetired, std::memory_order_acquire)) {
        parked_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
      }
      continue;  // claimed meanwhile: take the task
    }
    futex_wait(slot.state, kIdle, deadline - now);
  }
}

}  // namespace function_service
