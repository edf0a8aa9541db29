// local_invoke: runs a function executable locally as AWS Lambda would, over the Runtime API or,
// with --rpc, as the legacy RPC caller; see kUsage in options.cpp for the command line.
//
// Everything the run shows goes to standard output, in order: per invocation its event, the
// function's standard output and log lines as they arrive (labelled), the result or error
// document and the time it took; at the end one summary line. Bad input gets one line on
// standard error and exit status 2.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/local_invoke/child.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/rpc_side.h"
#include "tools/local_invoke/runtime_api_side.h"
#include "tools/local_invoke/side.h"

namespace local_invoke {
namespace {

using function_service::Status;

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void labelled(std::string_view label, const std::string& text) {
  std::string padded(label);
  padded.resize(7, ' ');
  say("  " + padded + "| " + text);
}

std::string millis(Steady::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(d.count()) / 1000);
  return text;
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Session {
 public:
  Session(const Options& options, Side& side, Waker& waker)
      : options_(options), side_(side), waker_(waker) {}

  int run() {
    const int total = static_cast<int>(options_.events.size()) * options_.repeat;
    say("local_invoke: " + options_.executable + " against " + side_.describe() + ", " +
        plural(total, "invocation", "invocations") + ", timeout " + seconds(options_.timeout));
    for (int number = 1; number <= total; ++number) {
      if (Status s = make_ready(); !s.ok()) {
        std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
        summary(total);
        return 2;
      }
      const Event& event = options_.events[(number - 1) % options_.events.size()];
      invoke_one({number, request_id_for(number), &event, trace_id_for(options_, number)}, total);
    }
    stop_child();
    return summary(total) ? 0 : 1;
  }

 private:
  enum class Wait { kDone, kTimedOut, kEnded };

  // Runs the session's loop (the function's output, the side's notes, the child's end) until
  // `done` holds, the deadline passes or the child ends.
  template <typename Done>
  Wait wait_until(Done done, Steady::time_point deadline) {
    for (;;) {
      drain();
      for (const std::string& note : side_.take_notes()) labelled("note", note);
      if (done()) return Wait::kDone;
      if (child_.reap(&ended_how_)) {
        drain();
        child_.flush([this](bool is_log, std::string line) { show(is_log, std::move(line)); });
        return Wait::kEnded;
      }
      Steady::time_point now = Steady::now();
      if (now >= deadline) return Wait::kTimedOut;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // Without a pidfd the child's end is only seen by asking now and then.
      if (child_.end_fd() < 0 && left > 50) left = 50;
      pollfd fds[4] = {{waker_.fd(), POLLIN, 0},
                       {child_.out_fd(), POLLIN, 0},
                       {child_.err_fd(), POLLIN, 0},
                       {child_.end_fd(), POLLIN, 0}};
      poll(fds, 4, static_cast<int>(left));
      waker_.clear();
    }
  }

  void drain() {
    child_.drain([this](bool is_log, std::string line) { show(is_log, std::move(line)); });
  }

  void show(bool is_log, std::string line) {
    if (is_log) last_log_ = line;
    labelled(is_log ? "log" : "stdout", line);
  }

  // Starts the function when none runs and waits until it asks for an invocation. A function
  // that never gets that far ends the run: starting it again would fail the same way.
  Status make_ready() {
    for (;;) {
      if (!child_.running()) {
        std::map<std::string, std::string> env = child_env();
        side_.child_started();
        last_log_.clear();
        started_at_ = Steady::now();
        if (Status s = child_.start(options_.executable, env, options_.wrapper); !s.ok()) return s;
        fresh_ = true;
      }
      Wait w = wait_until([this] { return side_.ready(); }, Steady::now() + options_.start_timeout);
      if (w == Wait::kDone) {
        if (fresh_) {
          say("local_invoke: started pid " + std::to_string(child_.pid()) + "; " +
              (options_.rpc ? "port open and Ping answered" : "first poll") + " after " +
              millis(Steady::now() - started_at_));
        }
        fresh_ = false;
        return Status();
      }
      if (w == Wait::kTimedOut) {
        const std::string what =
            options_.rpc ? "answer Ping on its port" : "poll for an invocation";
        child_.signal(SIGKILL);
        child_.wait(1000);
        side_.child_ended();
        if (fresh_) {
          return Status::error("the function did not " + what + " within " +
                               seconds(options_.start_timeout) + last_log_suffix());
        }
        ++deaths_;
        labelled("died", "the function did not " + what + " again within " +
                             seconds(options_.start_timeout) + "; it was stopped");
        continue;
      }
      side_.child_ended();
      if (fresh_) {
        return Status::error("the function ended (" + ended_how_ + ") before it was ready" +
                             last_log_suffix());
      }
      ++deaths_;
      labelled("died", "the function ended (" + ended_how_ + ") between invocations" +
                           last_log_suffix() + "; starting it again");
    }
  }

  std::map<std::string, std::string> child_env() {
    std::map<std::string, std::string> env = side_.child_env();
    // The service's standard facts about the function, unless the caller set their own.
    const std::pair<const char*, const char*> defaults[] = {
        {"AWS_LAMBDA_FUNCTION_NAME", "local"},
        {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
        {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
        {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/local"},
        {"AWS_LAMBDA_LOG_STREAM_NAME", "local"}};
    for (const auto& [name, value] : defaults) {
      if (std::getenv(name) == nullptr) env[name] = value;
    }
    return env;
  }

  std::string last_log_suffix() const {
    return last_log_.empty() ? std::string("; it logged nothing")
                             : "; its last log line: " + last_log_;
  }

  void invoke_one(const Invocation& invocation, int total) {
    std::string progress = "[";
    progress += std::to_string(invocation.number) + "/" + std::to_string(total) + "] ";
    say(progress + invocation.event->name + ", request " + invocation.request_id);
    side_.hand(invocation);
    const Steady::time_point deadline = Steady::now() + options_.timeout;
    Wait w = wait_until([this] { return side_.outcome().has_value(); }, deadline);
    // A connection that failed under the call most likely means the function has died: give
    // its end a moment to show before calling it an error.
    if (w == Wait::kDone && side_.outcome()->lost) {
      if (wait_until([] { return false; },
                     std::min(deadline, Steady::now() + std::chrono::seconds(1))) == Wait::kEnded) {
        w = Wait::kEnded;
      }
    }
    if (w == Wait::kDone) {
      // The function wrote before it reported, so its output is in the pipes by now, though the
      // loop may have seen the report first; what it wrote without a line end belongs to this
      // invocation all the same.
      drain();
      child_.flush([this](bool is_log, std::string line) { show(is_log, std::move(line)); });
      Outcome outcome = *side_.outcome();
      if (outcome.error) {
        ++errors_;
        labelled("error", outcome.document);
        if (!outcome.error_type.empty()) labelled("type", outcome.error_type);
      } else {
        ++results_;
        labelled("result", outcome.document);
      }
      labelled("took", millis(outcome.took));
      return;
    }
    if (w == Wait::kTimedOut) {
      // As the service does: the invocation is over and the function's process with it.
      child_.signal(SIGKILL);
      child_.wait(1000);
      drain();
      side_.child_ended();
      ++timeouts_;
      labelled("timeout",
               "no outcome within " + seconds(options_.timeout) + "; the function was stopped");
      return;
    }
    side_.child_ended();
    ++deaths_;
    ++lost_;
    labelled("died",
             "the function ended (" + ended_how_ + ") during the invocation" + last_log_suffix());
  }

  // After the last invocation the function is stopped once it waits for the next one, as the
  // service stops an idle one, so the run ends without a failed poll.
  void stop_child() {
    if (!child_.running()) return;
    Wait w = wait_until([this] { return side_.ready(); }, Steady::now() + options_.start_timeout);
    if (w == Wait::kEnded) {
      side_.child_ended();
      ++deaths_;
      labelled("died", "the function ended (" + ended_how_ + ") after the last invocation" +
                           last_log_suffix());
      return;
    }
    child_.signal(SIGTERM);
    std::string how = child_.wait(2000);
    drain();
    child_.flush([this](bool is_log, std::string line) { show(is_log, std::move(line)); });
    side_.child_ended();
    std::string line = "local_invoke: stopped the function with SIGTERM";
    if (w == Wait::kDone) line += " while it waited for the next invocation";
    // Say how it ended only when it did not simply end by the signal.
    if (how != "killed by SIGTERM") line += " (" + how + ")";
    say(line);
  }

  // Prints the summary line; true when every invocation gave a result and the function lived.
  bool summary(int total) {
    const bool ok = results_ == total && deaths_ == 0;
    std::string line = std::string("local_invoke: ") + (ok ? "OK" : "FAILED") + ": " +
                       plural(total, "invocation", "invocations") + " over " +
                       (options_.rpc ? "the legacy RPC interface" : "the Runtime API") + ": " +
                       plural(results_, "result", "results");
    if (errors_ > 0) line += ", " + plural(errors_, "error", "errors");
    if (timeouts_ > 0) line += ", " + std::to_string(timeouts_) + " timed out";
    if (lost_ > 0) line += ", " + std::to_string(lost_) + " lost to the function's end";
    const int not_run = total - results_ - errors_ - timeouts_ - lost_;
    if (not_run > 0) line += ", " + std::to_string(not_run) + " not run";
    if (deaths_ > 0) line += "; the function died " + plural(deaths_, "time", "times");
    say(line);
    return ok;
  }

  const Options& options_;
  Side& side_;
  Waker& waker_;
  Child child_;
  Steady::time_point started_at_;
  bool fresh_ = false;  // started and not yet ready
  std::string ended_how_;
  std::string last_log_;
  int results_ = 0, errors_ = 0, timeouts_ = 0, lost_ = 0, deaths_ = 0;
};

int run(int argc, char** argv) {
  static Options options;  // the sides' threads read it until the tool exits
  if (Status s = parse_options(argc, argv, &options); !s.ok()) {
    std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Connections to the function must fail as errors, not end the tool.
  signal(SIGPIPE, SIG_IGN);
  // The waker outlives the sides' threads.
  static Waker waker;
  std::unique_ptr<Side> rpc;
  Side* side = nullptr;
  if (options.rpc) {
    rpc = make_rpc_side(options, waker);
    side = rpc.get();
  } else if (Status s = make_runtime_api_side(options, waker, &side); !s.ok()) {
    std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
    return 2;
  }
  return Session(options, *side, waker).run();
}

}  // namespace
}  // namespace local_invoke

int main(int argc, char** argv) {
  int status = local_invoke::run(argc, argv);
  std::fflush(stdout);
  // The Runtime API side's threads may still wait on the dead function's connections.
  _exit(status);
}
