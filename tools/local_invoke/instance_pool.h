// The serve mode's instances: --concurrency of them, each on a thread of its own with its own
// function process and side, taking invocations from one bounded queue as they become idle.
// An instance whose function died is replaced the way the service does.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/status.h"
#include "tools/local_invoke/instance.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/reload.h"
#include "tools/local_invoke/report.h"
#include "tools/local_invoke/serve_counts.h"
#include "tools/local_invoke/side.h"

namespace local_invoke {

// One invocation on its way from a caller to an instance and back.
struct Job {
  Invocation invocation;
  bool event = false;  // Event: nobody waits for the end
  bool tail = false;
  std::mutex mu;
  std::condition_variable done;
  std::optional<Finished> finished;

  void finish(Finished f) {
    std::lock_guard<std::mutex> lock(mu);
    finished = std::move(f);
    done.notify_all();
  }
  Finished wait() {
    std::unique_lock<std::mutex> lock(mu);
    done.wait(lock, [&] { return finished.has_value(); });
    return *finished;
  }
};

// Invocations waiting for an idle instance, at most --queue of them beyond one per instance.
class Queue {
 public:
  explicit Queue(std::size_t bound) : bound_(bound) {}

  // The wakers of the instances, numbered from 1 in the order added.
  void add_waker(Waker* waker);
  enum class Pushed { kQueued, kFull, kClosed };
  // kFull: the caller is told to slow down; kClosed: the endpoint is stopping.
  Pushed push(std::shared_ptr<Job> job);
  std::shared_ptr<Job> take();
  // An instance waiting for work counts as room in the queue, and is woken for it: only as
  // many as there are invocations waiting, the one idle since last first (its pages are warm),
  // rather than every instance at every request.
  void idle(int instance, bool idle);
  // What is left when the endpoint stops; nothing is queued after it.
  std::deque<std::shared_ptr<Job>> close();

 private:
  void wake_for_jobs();

  std::mutex mu_;
  bool closed_ = false;
  const std::size_t bound_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<Waker*> wakers_;
  std::vector<Waker*> idle_;  // in the order they became idle
};

class InstancePool {
 public:
  InstancePool(const Options& options, Report& report, ServeCounts& counts)
      : options_(options),
        report_(report),
        counts_(counts),
        queue_(static_cast<std::size_t>(options.queue)) {}

  // Starts every instance and waits for each first start; fails with the first one's reason.
  // The tool's stop signals stop the pool from then on.
  function_service::Status start();
  Queue::Pushed push(std::shared_ptr<Job> job) { return queue_.push(std::move(job)); }
  // Returns once the pool is told to stop.
  void wait_for_stop();
  // Ends every instance. A job still queued never runs: its caller is answered as cut short
  // by the stop, an Event is counted as dropped.
  void stop_instances();
  int deaths() const;

 private:
  struct Slot {
    std::unique_ptr<Waker> waker = std::make_unique<Waker>();
    std::unique_ptr<Side> side;
    std::unique_ptr<Instance> instance;
    std::thread thread;
  };

  void stop();
  void run_instance(Instance& instance, std::shared_ptr<std::promise<std::string>> first);
  // The same with --max-concurrency: jobs go to the instance while it has room.
  void run_shared_instance(Instance& instance, std::shared_ptr<std::promise<std::string>> first);
  // Starts the function of an instance that has none under way, unless it is `cold`: a start
  // that fails is reported and makes it so, and the next invocation tries again. False when the
  // instance's loop ends: the tool was stopped, or the function could not be executed at all,
  // which ends the tool. `first`, until reset here, hears how the first start went: empty
  // unless it could not be executed.
  bool start_idle(Instance& instance, std::shared_ptr<std::promise<std::string>>& first,
                  bool& cold);
  // Starts a cold instance's function for `job`; when it does not get ready, the job is
  // finished with why not.
  Instance::Ready start_for(Instance& instance, Job& job, int key = 0);
  // `key`: the invocation's report key, when not the instance's own.
  void begin(Instance& instance, Job& job, int key = 0);
  static Finished init_failure(const Instance& instance, const std::string& why);
  void finish(Instance& instance, Job& job, Finished finished, int key = 0);
  void not_run(Job& job);

  const Options& options_;
  Report& report_;
  ServeCounts& counts_;
  Queue queue_;
  std::deque<Slot> slots_;  // a deque: slots stay put while threads point at them
  std::mutex stop_mu_;      // guards slots_ against stop()
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_{false};
  Reloader reloader_{options_, report_, stop_};
  std::thread reload_thread_;
};

}  // namespace local_invoke
