// An instance of the serve mode under --max-concurrency: one process, up to that many jobs under
// way in it, each answered as it ends.
#include <map>

#include "tools/local_invoke/instance_pool.h"

namespace local_invoke {

void InstancePool::run_shared_instance(Instance& instance,
                                       std::shared_ptr<std::promise<std::string>> first) {
  bool cold = false;  // no function runs: the next invocation starts one
  std::map<std::string, std::shared_ptr<Job>> jobs;  // under way, by request ID
  Reloader::Program program = reloader_.current();
  instance.set_program(program.path);
  auto new_build = [&] { return reloader_.current().generation != program.generation; };
  auto finish_ended = [&](std::vector<Instance::Ended> ended) {
    for (Instance::Ended& e : ended) {
      auto it = jobs.find(e.request_id);
      if (it == jobs.end()) continue;
      finish(instance, *it->second, std::move(e.finished), e.key);
      jobs.erase(it);
    }
  };
  for (;;) {
    if (instance.under_way() == 0 && !start_idle(instance, first, cold)) break;
    std::shared_ptr<Job> job;
    auto take = [&] { return (job = queue_.take()) != nullptr; };
    // Idle for the queue only while a job can go to it now: one with room that its function
    // does not poll for, or that waits to reload, would be woken in place of another instance
    // that is idle. It comes back to be counted once it can take one.
    const bool takes = static_cast<int>(instance.under_way()) < options_.max_concurrency &&
                       (cold || (!new_build() && instance.can_hand()));
    if (takes) queue_.idle(instance.index(), true);
    // A new build first: no more invocations go to the old one, and once none is under way the
    // function stops as an idle one does.
    bool reload = false;
    if (cold) {
      instance.idle_until([&] { return (reload = new_build()) || take(); });
    } else if (instance.under_way() == 0) {
      instance.idle_until(
          [&] { return (reload = new_build()) || (instance.can_hand() && (!takes || take())); });
    } else {
      // Called only while the function can take one more.
      finish_ended(instance.wait_some([&] { return new_build() ? takes : !takes || take(); }));
    }
    if (takes) queue_.idle(instance.index(), false);
    if (stop_) {
      if (job) not_run(*job);
      break;
    }
    if (reload && !job) {
      instance.stop();
      program = reloader_.current();
      instance.set_program(program.path);
      cold = false;
      continue;
    }
    if (!job) continue;
    const int key = instance.free_key();
    begin(instance, *job, key);
    if (cold) {
      const Instance::Ready ready = start_for(instance, *job, key);
      if (ready == Instance::Ready::kStopped) break;
      if (ready == Instance::Ready::kFailed) continue;
      cold = false;
    }
    jobs[job->invocation.request_id] = job;
    instance.hand(job->invocation, key);
  }
  // What is still under way ends as cut short by the stop.
  while (instance.under_way() > 0) finish_ended(instance.wait_some([] { return false; }));
  instance.stop();
}

}  // namespace local_invoke
