// The threads RPC calls run on: every task starts at once on a thread of its own, finished
// threads are reused, and only a bounded number of them wait idle, for a bounded time.
#include "rpc/call_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace {

using function_service::CallThreads;
using test_support::eventually;

// Tasks that record their thread and wait until `n` of them are running at once.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n) {}

  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      ++inside_;
      cv_.notify_all();
      met_ = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ >= n_; }) && met_;
      ++done_;
      cv_.notify_all();
    };
  }
  bool all_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ == n_;
  }
  bool met() {
    std::lock_guard<std::mutex> lock(mutex_);
    return met_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  const int n_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  int done_ = 0;
  bool met_ = true;
  std::set<std::thread::id> threads_;
};

CallThreads::Options options(std::size_t max_idle, std::chrono::milliseconds idle_timeout) {
  CallThreads::Options o;
  o.max_idle = max_idle;
  o.idle_timeout = idle_timeout;
  return o;
}

// Runs every task of `meeting` and waits until all have finished.
void run_all(CallThreads& threads, Meeting& meeting, int n) {
  for (int i = 0; i < n; ++i) {
    std::function<void()> task = meeting.task();
    ASSERT_TRUE(threads.run(task));
  }
  ASSERT_TRUE(eventually([&] { return meeting.all_done(); }));
}

// No task waits for another, however many are busy, and none runs on the caller's thread.
TEST(CallThreads, EveryTaskStartsAtOnceOnAThreadOfItsOwn) {
  constexpr int kTasks = 16;
  CallThreads threads(options(2, std::chrono::seconds(60)));
  Meeting meeting(kTasks);
  run_all(threads, meeting, kTasks);
  EXPECT_TRUE(meeting.met());
  EXPECT_EQ(meeting.threads().size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(meeting.threads().count(std::this_thread::get_id()), 0u);
}

TEST(CallThreads, FinishedThreadsAreReused) {
  constexpr int kTasks = 4;
  CallThreads threads(options(8, std::chrono::seconds(60)));
  Meeting first(kTasks);
  run_all(threads, first, kTasks);
  ASSERT_TRUE(eventually([&] { return threads.idle_threads() == kTasks; }));

  Meeting second(kTasks);
  run_all(threads, second, kTasks);
  EXPECT_TRUE(second.met());
  EXPECT_EQ(second.threads(), first.threads());
  EXPECT_EQ(threads.live_threads(), static_cast<std::size_t>(kTasks));
}

// Beyond the idle bound finished threads end; the rest end once unused for the idle time.
TEST(CallThreads, IdleThreadsAreBoundedInNumberAndTime) {
  struct Case {
    const char* name;
    std::size_t max_idle;
    std::chrono::milliseconds idle_timeout;
    std::size_t left;
  } cases[] = {
      {"more finished than may idle", 2, std::chrono::seconds(60), 2},
      {"idle past the time-out", 8, std::chrono::milliseconds(20), 0},
  };
  constexpr int kTasks = 6;
  for (const Case& c : cases) {
    CallThreads threads(options(c.max_idle, c.idle_timeout));
    Meeting meeting(kTasks);
    run_all(threads, meeting, kTasks);
    EXPECT_TRUE(eventually([&] { return threads.live_threads() == c.left; })) << c.name;
    EXPECT_EQ(threads.idle_threads(), c.left) << c.name;

    // Work after the idle set shrank still starts at once.
    Meeting again(kTasks);
    run_all(threads, again, kTasks);
    EXPECT_TRUE(again.met()) << c.name;
  }
}

// Many callers handing tasks over at once, to threads parking and leaving meanwhile.
TEST(CallThreads, ConcurrentCallersAllGetTheirTasksRun) {
  constexpr int kCallers = 8;
  constexpr int kTasksEach = 200;
  CallThreads threads(options(4, std::chrono::milliseconds(1)));
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kTasksEach; ++i) {
        std::function<void()> task = [&] { ran.fetch_add(1); };
        if (!threads.run(task)) task();
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == kCallers * kTasksEach; }));
}

}  // namespace
