#include "tools/local_invoke/instance_pool.h"

#include <algorithm>

#include "tools/local_invoke/make_side.h"
#include "tools/local_invoke/stop_signals.h"

namespace local_invoke {

using function_service::Status;

void Queue::add_waker(Waker* waker) {
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.push_back(waker);
}

Queue::Pushed Queue::push(std::shared_ptr<Job> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Pushed::kClosed;
  if (jobs_.size() >= bound_ + idle_.size()) return Pushed::kFull;
  jobs_.push_back(std::move(job));
  wake_for_jobs();
  return Pushed::kQueued;
}

std::shared_ptr<Job> Queue::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (jobs_.empty()) return nullptr;
  std::shared_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void Queue::idle(int instance, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  Waker* waker = wakers_[static_cast<std::size_t>(instance - 1)];
  if (idle) {
    idle_.push_back(waker);
  } else {
    idle_.erase(std::find(idle_.begin(), idle_.end(), waker));
  }
  // One that leaves without a job (its function ended) hands its wake to the next.
  wake_for_jobs();
}

void Queue::wake_for_jobs() {
  const std::size_t n = std::min(jobs_.size(), idle_.size());
  for (std::size_t i = 0; i < n; ++i) idle_[idle_.size() - 1 - i]->wake();
}

std::deque<std::shared_ptr<Job>> Queue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  return std::exchange(jobs_, {});
}

Status InstancePool::start() {
  on_stop([this] { stop(); });
  if (Status s = reloader_.start(); !s.ok()) return s;
  std::vector<std::future<std::string>> first_starts;
  for (int i = 1; i <= options_.concurrency; ++i) {
    Slot& slot = [this]() -> Slot& {
      std::lock_guard<std::mutex> lock(stop_mu_);
      return slots_.emplace_back();
    }();
    MadeSide made = make_side(options_, *slot.waker);
    if (!made.status.ok()) return made.status;
    slot.side = std::move(made.side);
    slot.instance =
        std::make_unique<Instance>(options_, *slot.side, *slot.waker, report_, i, stop_);
    queue_.add_waker(slot.waker.get());
    auto started = std::make_shared<std::promise<std::string>>();
    first_starts.push_back(started->get_future());
    slot.thread = std::thread([this, &slot, started] {
      if (options_.max_concurrency > 1) {
        run_shared_instance(*slot.instance, started);
      } else {
        run_instance(*slot.instance, started);
      }
    });
  }
  for (auto& f : first_starts) {
    std::string why = f.get();
    if (!why.empty()) return Status::error(why);
  }
  reload_thread_ = std::thread([this] {
    reloader_.run([this] {
      std::lock_guard<std::mutex> lock(stop_mu_);
      for (Slot& slot : slots_) slot.waker->wake();
    });
  });
  return Status();
}

void InstancePool::wait_for_stop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  stop_cv_.wait(lock, [this] { return stop_.load(); });
}

// Ends every instance's waits: at a stop signal, or when an instance could not start.
void InstancePool::stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stop_ = true;
  for (Slot& slot : slots_) slot.waker->wake();
  stop_cv_.notify_all();
}

void InstancePool::stop_instances() {
  stop();
  reloader_.wake();
  if (reload_thread_.joinable()) reload_thread_.join();
  for (Slot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  reloader_.remove_copies();
  for (auto& job : queue_.close()) not_run(*job);
}

void InstancePool::not_run(Job& job) {
  counts_.not_run(job.event);
  if (job.event) return;  // answered 202 long ago
  Finished stopped;
  stopped.kind = Finished::Kind::kCutShort;
  stopped.detail = "the tool was stopped before the invocation could start";
  job.finish(std::move(stopped));
}

int InstancePool::deaths() const {
  int deaths = 0;
  for (const Slot& slot : slots_) deaths += slot.instance->deaths();
  return deaths;
}

// An instance's life: ready, idle until a job comes, the invocation, and again. `first` hears
// how the first start went (start_idle). A start that fails (its init, or the function's end
// before it polled) is tried again only for the next invocation, which gets the failure if it
// fails again.
void InstancePool::run_instance(Instance& instance,
                                std::shared_ptr<std::promise<std::string>> first) {
  bool cold = false;  // no function runs: the next invocation starts one
  Reloader::Program program = reloader_.current();
  instance.set_program(program.path);
  auto new_build = [&] { return reloader_.current().generation != program.generation; };
  for (;;) {
    if (!start_idle(instance, first, cold)) break;
    std::shared_ptr<Job> job;
    // A new build first: an invocation taken once it was accepted runs on it.
    auto take = [&] { return new_build() || (job = queue_.take()) != nullptr; };
    queue_.idle(instance.index(), true);
    const bool got = instance.idle_until(take);
    queue_.idle(instance.index(), false);
    if (stop_) {
      if (job) not_run(*job);
      break;
    }
    if (!got) continue;
    if (!job) {
      // The function stops as an idle one does; the next start runs the new build, which may
      // also start where the old one failed.
      instance.stop();
      program = reloader_.current();
      instance.set_program(program.path);
      cold = false;
      continue;
    }
    begin(instance, *job);
    if (cold) {
      const Instance::Ready ready = start_for(instance, *job);
      if (ready == Instance::Ready::kStopped) break;
      if (ready == Instance::Ready::kFailed) continue;
      cold = false;
    }
    finish(instance, *job, instance.invoke(job->invocation));
  }
  instance.stop();
}

bool InstancePool::start_idle(Instance& instance, std::shared_ptr<std::promise<std::string>>& first,
                              bool& cold) {
  if (cold) return true;
  std::string why;
  const Instance::Ready ready = instance.make_ready(&why);
  if (first) {
    const bool fatal = ready == Instance::Ready::kFailed && instance.start_failed();
    first->set_value(fatal ? why : "");
    first.reset();
    if (fatal) return false;
  }
  if (ready == Instance::Ready::kStopped) return false;
  if (ready == Instance::Ready::kFailed) {
    report_.line(instance.index(), Label::kNote, why + "; the next invocation starts it again");
    cold = true;
  }
  return true;
}

Instance::Ready InstancePool::start_for(Instance& instance, Job& job, int key) {
  const Steady::time_point since = Steady::now();
  std::string why;
  const Instance::Ready ready = instance.make_ready(&why);
  if (ready == Instance::Ready::kStopped) {
    Finished stopped;
    stopped.kind = Finished::Kind::kCutShort;
    stopped.detail = "the tool was stopped while the function started";
    finish(instance, job, std::move(stopped), key);
  } else if (ready == Instance::Ready::kFailed) {
    Finished failed = init_failure(instance, why);
    failed.took = Steady::now() - since;
    finish(instance, job, std::move(failed), key);
  }
  return ready;
}

// As the service answers an invocation whose environment failed to start: the error the
// function reported from its init, or else its end.
Finished InstancePool::init_failure(const Instance& instance, const std::string& why) {
  Finished failed;
  failed.init_failed = true;
  failed.detail = why;
  const auto& [document, type] = instance.init_error();
  if (!document.empty()) {
    failed.kind = Finished::Kind::kError;
    failed.document = document;
    failed.error_type = type;
  } else {
    failed.kind = Finished::Kind::kLost;
    failed.how = instance.ended_how().empty() ? why : instance.ended_how();
  }
  return failed;
}

void InstancePool::begin(Instance& instance, Job& job, int key) {
  const Invocation& inv = job.invocation;
  const int at = key != 0 ? key : instance.index();
  report_.begin(at, inv.request_id, "",
                {{"requestId", inv.request_id},
                 {"invocationType", job.event ? "Event" : "RequestResponse"},
                 {"instance", instance.index()}});
  report_.labelled(at, "invoke",
                   std::string(job.event ? "Event" : "RequestResponse") + " on instance " +
                       std::to_string(instance.index()) + ", " +
                       std::to_string(inv.event->body.size()) + " bytes of event");
}

void InstancePool::finish(Instance& instance, Job& job, Finished finished, int key) {
  report_.end(key != 0 ? key : instance.index(), finished);
  counts_.finished(finished.kind, job.event, finished.init_failed);
  job.finish(std::move(finished));
}

}  // namespace local_invoke
