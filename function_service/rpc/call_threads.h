// Threads for RPC calls and connections, reused instead of ended. run() starts a task at once
// on a thread of its own: an idle thread if one is parked, else a new one; a task never waits
// for a busy thread. A thread that finishes parks in one of `max_idle` slots and ends after
// `idle_timeout` unused, or at once when every slot is taken. Idle slots sit on a stack under a
// lock; each parked thread sleeps on its own futex word.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace function_service {

class CallThreads {
 public:
  struct Options {
    std::size_t max_idle = 256;
    std::chrono::milliseconds idle_timeout{30000};
    std::size_t stack_size = 0;   // 0: kStackSize
    std::size_t max_threads = 0;  // 0: as many as the system gives
  };

  // Enough for invoke with the deepest client context the JSON reader takes; sanitizers need
  // several times the stack of the same code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kStackSize = 4u << 20;
#else
  static constexpr std::size_t kStackSize = 512u << 10;
#endif

  explicit CallThreads(Options options);
  // Waits for every thread to end; tasks still running must finish by themselves.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // The process's threads, never destroyed.
  static CallThreads& shared();

  // Starts `task` on another thread and returns true; false when no thread could be had, and
  // the task is then destroyed unrun (a caller that would run it itself passes a copy). The
  // task must not throw.
  bool run(std::function<void()> task);

  // For tests: threads alive, and those parked.
  std::size_t live_threads() const {
    return live_.load(std::memory_order_acquire);
  }
  std::size_t idle_threads() const {
    return parked_.load(std::memory_order_acquire);
  }

 private:
  struct Slot;
  class IndexStack;
  struct Start;

  static void* thread_main(void* start);
  void serve(std::function<void()> task);
  // Parks in a free slot until given a task; false when the thread should end instead.
  bool park(std::function<void()>* task);
  bool start_thread(std::function<void()>&& task);

  const Options options_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<IndexStack> idle_;
  std::unique_ptr<IndexStack> free_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> parked_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace function_service
