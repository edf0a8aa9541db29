// The threads RPC calls run on: every task starts at once on a thread of its own, finished
// threads are reused, and only a bounded number of them wait idle, for a bounded time.
#include "rpc/call_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
  for (int i = 0; i < n; ++i) ASSERT_TRUE(threads.run(meeting.task()));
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
    // A thread counted live may not have parked yet: both counts are waited for.
    EXPECT_TRUE(eventually([&] {
      return threads.live_threads() == c.left && threads.idle_threads() == c.left;
    })) << c.name;

    // Work after the idle set shrank still starts at once.
    Meeting again(kTasks);
    run_all(threads, again, kTasks);
    EXPECT_TRUE(again.met()) << c.name;
  }
}

// A slot whose thread took a task, or whose thread timed out and left, serves again: round after
// round the same few slots are handed out, and each round ends with every thread parked again.
TEST(CallThreads, SlotsGoBackToThePoolAfterEachUse) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_timeout;
    std::size_t parked_after;  // threads parked once a round's threads have settled
  } cases[] = {
      {"handed tasks while parked", std::chrono::seconds(60), 2},
      {"retired between rounds", std::chrono::milliseconds(1), 0},
  };
  constexpr int kRounds = 5;
  for (const Case& c : cases) {
    CallThreads threads(options(2, c.idle_timeout));
    for (int round = 0; round < kRounds; ++round) {
      Meeting meeting(2);
      run_all(threads, meeting, 2);
      EXPECT_TRUE(meeting.met()) << c.name << ", round " << round;
      ASSERT_TRUE(eventually([&] {
        return threads.idle_threads() == c.parked_after && threads.live_threads() == c.parked_after;
      })) << c.name
          << ", round " << round;
    }
  }
}

// With a bound on threads, callers racing for the last ones never start more than the bound.
TEST(CallThreads, ConcurrentCallersNeverPassTheThreadBound) {
  constexpr std::size_t kBound = 3;
  constexpr int kCallers = 8;
  CallThreads::Options o = options(0, std::chrono::seconds(60));
  o.max_threads = kBound;
  CallThreads threads(o);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0}, started{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < kCallers; ++k) {
    callers.emplace_back([&] {
      std::function<void()> task = [&] {
        const int now = ++running;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return release; });
        --running;
      };
      if (threads.run(task)) ++started;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(started.load(), static_cast<int>(kBound));
  EXPECT_LE(threads.live_threads(), kBound);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return threads.live_threads() == 0; }));
  EXPECT_LE(most.load(), static_cast<int>(kBound));
}

// A task no thread can be had for is destroyed unrun, there and then: what it holds (a loop, a
// connection) is not kept alive by a task that will never run.
TEST(CallThreads, ARefusedTaskIsDroppedUnrun) {
  CallThreads::Options o = options(0, std::chrono::seconds(60));
  o.max_threads = 1;
  CallThreads threads(o);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(threads.run([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  }));
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(threads.run([held, &ran] { ran = true; }));
  EXPECT_EQ(held.use_count(), 1) << "the refused task still holds what it captured";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return threads.live_threads() == 0; }));
  EXPECT_FALSE(ran.load());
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
        const std::function<void()> task = [&] { ran.fetch_add(1); };
        if (!threads.run(task)) task();  // run() took a copy
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == kCallers * kTasksEach; }));
}

// Hand-offs at full tilt to one or two parked threads: slots are taken and given back many
// times over while other callers are halfway through taking them, which a stack of idle slots
// that could hand one slot out twice, or a slot whose task is seen before it is moved in,
// does not survive (the second shows under ThreadSanitizer). Each task carries its own text
// and must run exactly once, with that text intact.
TEST(CallThreads, HandOffsToFewSlotsUnderContentionRunEveryTaskOnce) {
  constexpr int kCallers = 8;
  constexpr int kTasksEach = 3000;
  struct Case {
    std::size_t slots;
    std::chrono::milliseconds idle_timeout;
  } cases[] = {{1, std::chrono::seconds(60)},
               {2, std::chrono::seconds(60)},
               {2, std::chrono::milliseconds(1)}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(kCallers * kTasksEach);
    std::atomic<int> damaged{0};
    {
      CallThreads threads(options(c.slots, c.idle_timeout));
      std::vector<std::thread> callers;
      for (int k = 0; k < kCallers; ++k) {
        callers.emplace_back([&, k] {
          for (int i = 0; i < kTasksEach; ++i) {
            const int n = k * kTasksEach + i;
            std::string text = "task number " + std::to_string(n) + " of a long run of tasks";
            const std::function<void()> task = [&, n, text] {
              if (text != "task number " + std::to_string(n) + " of a long run of tasks") {
                damaged.fetch_add(1);
              }
              runs[n].fetch_add(1);
            };
            if (!threads.run(task)) task();
          }
        });
      }
      for (std::thread& t : callers) t.join();
      ASSERT_TRUE(eventually([&] {
        for (const auto& r : runs) {
          if (r.load() == 0) return false;
        }
        return true;
      })) << c.slots
          << " slots";
    }
    int wrong = 0;
    for (const auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0) << c.slots << " slots: tasks not run exactly once";
    EXPECT_EQ(damaged.load(), 0) << c.slots << " slots";
  }
}

}  // namespace
