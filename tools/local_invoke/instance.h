// One instance of the function: its process (Child) and the side it talks to, driven from one
// thread. It starts the function, waits until it asks for an invocation, hands invocations and
// waits for their outcomes within the deadline, and replaces a function that died or timed out
// the way the service does. The one-shot run drives one instance; --serve one per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/local_invoke/child.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/report.h"
#include "tools/local_invoke/side.h"

namespace local_invoke {

class Instance {
 public:
  // `stopping` ends every wait once set (SIGINT, SIGTERM).
  Instance(const Options& options, Side& side, Waker& waker, Report& report, int index,
           const std::atomic<bool>& stopping)
      : options_(options),
        side_(side),
        waker_(waker),
        report_(report),
        index_(index),
        stopping_(stopping) {}

  // The file to start from now on, instead of the executable (a copy of it); the function's
  // environment still names the executable.
  void set_program(std::string path) { program_ = std::move(path); }

  enum class Ready { kReady, kFailed, kStopped };
  // Starts the function when none runs and waits until it asks for an invocation. One that
  // dies while idle is started again; a fresh start that never gets that far is kFailed, with
  // the reason in `why`: starting it again would most likely fail the same way.
  Ready make_ready(std::string* why);

  // Hands the invocation to the ready function and waits for its end. After a timeout or a
  // death the function is gone; the next make_ready starts a fresh one.
  Finished invoke(const Invocation& invocation);

  // Waits, showing the function's output, until `done()` holds (true), or the tool stops or the
  // function ends (false; its end is shown, and the next make_ready starts a fresh one).
  bool idle_until(const std::function<bool()>& done);

  // Stops the function with SIGTERM (SIGKILL after a grace period), once it waits for the next
  // invocation unless the tool is stopping; says how on a line of its own.
  void stop();

  // With --max-concurrency N the function takes up to N invocations at once: each is handed
  // with a report key of its own (for Report), and its output lines go to it when they are
  // JSON log lines naming its request ID; other lines go to the instance's key, index().
  // A timed-out invocation ends alone: the function lives on, and a late post for it is
  // refused.
  bool can_hand();
  // A report key no invocation under way has.
  int free_key() const;
  void hand(const Invocation& invocation, int key);
  std::size_t under_way() const { return running_.size(); }
  struct Ended {
    std::string request_id;
    int key = 0;
    Finished finished;
  };
  // Waits until invocations under way end (returned), or until there is room for one more
  // and `more()` holds (checked only then; it may take the work it stands for).
  std::vector<Ended> wait_some(const std::function<bool()>& more);

  int deaths() const { return deaths_; }
  // Whether the function's last fresh start failed in its init step: it said so (over the
  // Runtime API) or its last log line does (over RPC, where it has no way to report).
  bool init_failed() const { return init_failed_; }
  // The error document and type the function reported when its init failed; empty when it
  // reported none (over RPC, or it just ended).
  const std::pair<std::string, std::string>& init_error() const { return init_error_; }
  // Whether the last start failed before the function ran: it could not be executed at all.
  bool start_failed() const { return start_failed_; }
  // How the function ended last ("exit status 1"), as make_ready's kFailed saw it.
  const std::string& ended_how() const { return ended_how_; }
  bool running() const { return child_.running(); }
  int index() const { return index_; }

 private:
  enum class Wait { kDone, kTimedOut, kEnded, kStopped };

  // Runs the loop (the function's output, the side's notes, the child's end) until `done`
  // holds, the deadline passes, the child ends or the tool stops.
  template <typename Done>
  Wait wait_until(Done done, Steady::time_point deadline);
  // One round of that loop: waits at most until `deadline` for anything to happen.
  void poll_once(Steady::time_point deadline);
  void drain();
  void flush();
  void show(bool is_log, std::string line);
  std::map<std::string, std::optional<std::string>> child_env();
  std::string last_log_suffix() const;
  void end_child();
  void side_ended();
  // Fills in `finished` from the invocation's outcome; a response the service could not hand
  // back whole becomes its size error.
  static void ended_with(Outcome outcome, Finished* finished);
  // After the function's end during an invocation: lets the side go, counts the death and
  // fills in `finished` (kLost, how, why, peak memory).
  void died_during(Finished* finished);
  struct Running {
    int key = 0;
    Steady::time_point since, deadline;
    std::string output;
    std::optional<Steady::duration> init;
  };
  Running* owner_of(std::string_view log_line);
  void show_owned_lines();
  Ended ended(const std::string& request_id, const Running& running, Finished finished);

  const Options& options_;
  Side& side_;
  Waker& waker_;
  Report& report_;
  const int index_;
  const std::atomic<bool>& stopping_;
  Child child_;
  Steady::time_point started_at_;
  std::optional<Steady::duration> init_;  // the start-up time, until the first invocation has it
  bool fresh_ = false;                    // started and not yet ready
  std::string ended_how_;
  std::string last_log_;
  std::string invocation_log_;  // the output of the invocation under way, as lines
  int deaths_ = 0;
  bool init_failed_ = false;
  bool start_failed_ = false;
  std::pair<std::string, std::string> init_error_;
  std::map<std::string, Running> running_;  // by request ID (--max-concurrency)
  std::string program_;                     // empty: the executable itself
};

// VmHWM of /proc/PID/status, in MB rounded up; 0 unknown.
int peak_memory_mb(int pid);

// A time bound as the tool's lines name it: "3.000 s".
std::string seconds(std::chrono::milliseconds d);

template <typename Done>
Instance::Wait Instance::wait_until(Done done, Steady::time_point deadline) {
  for (;;) {
    drain();
    for (const std::string& note : side_.take_notes()) report_.line(index_, Label::kNote, note);
    for (const auto& [label, text] : side_.take_lines()) report_.labelled(index_, label, text);
    show_owned_lines();
    if (done()) return Wait::kDone;
    if (stopping_) return Wait::kStopped;
    if (child_.reap(&ended_how_)) {
      drain();
      flush();
      return Wait::kEnded;
    }
    if (Steady::now() >= deadline) return Wait::kTimedOut;
    poll_once(deadline);
  }
}

}  // namespace local_invoke
