// The instance's invocations under --max-concurrency: several under way in one process, each
// with its own deadline.
#include <boost/json/parse.hpp>
#include <map>

#include "tools/local_invoke/instance.h"

namespace local_invoke {

// The slot count is at least one, so a max_concurrency of 0 still allows one invocation. Room
// alone is not enough: the function must be running and the side ready too.
bool Instance::can_hand() {
  const auto slots = static_cast<std::size_t>(std::max(1, options_.max_concurrency));
  return child_.running() && running_.size() < slots && side_.ready();
}

int Instance::free_key() const {
  // Apart from every instance's own key, index(), which is at most 1000.
  for (int slot = 1;; ++slot) {
    // Adding multiples of 1001 keeps instances apart as long as an index stays at or below 1000:
    // instance 3 gets 1004, then 2005, while instance 4 gets 1005, then 2006. The lowest free slot
    // is taken, so a key is used again once its invocation has ended.
    const int key = index_ + 1001 * slot;
    bool used = false;
    for (const auto& [id, running] : running_) used = used || running.key == key;
    if (!used) return key;
  }
}

void Instance::hand(const Invocation& invocation, int key) {
  Running running;
  running.key = key;
  running.since = Steady::now();
  running.deadline = running.since + options_.timeout;
  // Only the first invocation handed after a start carries the start-up time; the exchange leaves
  // nothing for those that follow.
  running.init = std::exchange(init_, std::nullopt);
  running_[invocation.request_id] = std::move(running);
  side_.hand(invocation);
}

// Only a JSON log line can say whose it is; the service's runtimes write the request ID there.
Instance::Running* Instance::owner_of(std::string_view log_line) {
  // The brace check spares plain text lines a JSON parse. The pointer returned below holds only
  // until that entry leaves running_.
  if (running_.empty() || !log_line.starts_with('{')) return nullptr;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(log_line, ec);
  if (ec || !value.is_object()) return nullptr;
  const boost::json::value* id = value.as_object().if_contains("requestId");
  if (id == nullptr || !id->is_string()) return nullptr;
  auto it = running_.find(std::string(id->as_string()));
  return it == running_.end() ? nullptr : &it->second;
}

void Instance::show_owned_lines() {
  for (const auto& [id, label, text] : side_.take_owned_lines()) {
    auto it = running_.find(id);
    report_.labelled(it == running_.end() ? index_ : it->second.key, label, text);
  }
}

Instance::Ended Instance::ended(const std::string& request_id, const Running& running,
                                Finished finished) {
  finished.init = running.init;
  finished.output = running.output;
  // A zero `took` means nobody measured it, so the time since the hand-over stands in.
  if (finished.took == Steady::duration{}) finished.took = Steady::now() - running.since;
  return Ended{request_id, running.key, std::move(finished)};
}

std::vector<Instance::Ended> Instance::wait_some(const std::function<bool()>& more) {
  std::vector<Ended> done;
  auto collect = [&] {
    // Outcomes are gathered first and entries erased afterwards, because show_owned_lines finds an
    // invocation's report key through its entry in running_.
    std::map<std::string, Outcome> in;
    for (const auto& [id, running] : running_) {
      if (std::optional<Outcome> outcome = side_.take_outcome(id)) in[id] = std::move(*outcome);
    }
    // An outcome's lines came before it: they show while it is still under way.
    if (!in.empty()) show_owned_lines();
    for (auto& [id, o] : in) {
      auto it = running_.find(id);
      Finished finished;
      ended_with(std::move(o), &finished);
      finished.max_memory_mb = peak_memory_mb(child_.pid());
      done.push_back(ended(it->first, it->second, std::move(finished)));
      running_.erase(it);
    }
    // `more` may take a job off the queue, so it is asked last: not when something has ended, nor
    // when the function has no room for that job.
    return !done.empty() || (can_hand() && more());
  };
  Steady::time_point deadline = Steady::time_point::max();
  // The earliest deadline bounds the wait. With a timeout of 3 s and hand-overs at 0 s and 1 s, it
  // ends at 3 s; the first invocation is given up and the second keeps its last second for the
  // next call.
  for (const auto& [id, running] : running_) deadline = std::min(deadline, running.deadline);
  const Wait w = wait_until(collect, deadline);
  if (w == Wait::kDone) return done;
  if (w == Wait::kTimedOut) {
    // Ending the process would end every other invocation under way with it.
    const Steady::time_point now = Steady::now();
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      side_.give_up(it->first);
      Finished finished;
      finished.kind = Finished::Kind::kTimeout;
      finished.max_memory_mb = peak_memory_mb(child_.pid());
      finished.detail = "no outcome within " + seconds(options_.timeout) +
                        "; the function lives on, and its other invocations with it";
      done.push_back(ended(it->first, it->second, std::move(finished)));
      it = running_.erase(it);
    }
    return done;
  }
  Finished finished;
  if (w == Wait::kStopped) {
    finished.kind = Finished::Kind::kCutShort;
    finished.detail = "the tool was stopped during the invocation";
  } else {
    died_during(&finished);
  }
  // One end is shared by all: died_during runs once, so a death counts once however many were
  // under way, and `ended` gives each copy its own key, output and times.
  for (const auto& [id, running] : running_) done.push_back(ended(id, running, finished));
  running_.clear();
  return done;
}

}  // namespace local_invoke
