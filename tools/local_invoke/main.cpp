// local_invoke: runs a function executable locally as AWS Lambda would, over the Runtime API or,
// with --rpc, as the legacy RPC caller; see kUsage in options.cpp for the command line.
//
// A run hands the events named, in order, and shows (report.h) per invocation the event, the
// function's standard output and log lines as they arrive, the result or error document and
// the time it took, then one summary line. With --serve the tool is a local Invoke API
// endpoint instead (serve.h). Bad input gets one line on standard error and exit status 2.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tools/local_invoke/instance.h"
#include "tools/local_invoke/make_side.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/private_sockets.h"
#include "tools/local_invoke/report.h"
#include "tools/local_invoke/serve.h"
#include "tools/local_invoke/side.h"
#include "tools/local_invoke/stop_signals.h"

namespace local_invoke {
namespace {

using function_service::Status;

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Session {
 public:
  Session(const Options& options, Side& side, Waker& waker, Report& report,
          const std::atomic<bool>& stopping)
      : options_(options),
        side_(side),
        report_(report),
        instance_(options, side, waker, report, 1, stopping) {}

  // The exit status.
  int run() {
    const int total = static_cast<int>(options_.events.size()) * options_.repeat;
    report_.say("local_invoke: " + options_.executable + " against " + side_.describe() + ", " +
                plural(total, "invocation", "invocations") + ", timeout " +
                seconds(options_.timeout));
    std::vector<std::shared_ptr<const Event>> events;
    for (const Event& e : options_.events) events.push_back(std::make_shared<const Event>(e));
    if (options_.max_concurrency > 1) return run_shared(total, events);
    bool stopped = false;
    for (int number = 1; number <= total && !stopped; ++number) {
      if (std::optional<int> status = start_or_end(total)) return *status;
      Invocation invocation = begin(number, total, events, 1);
      Finished finished = instance_.invoke(invocation);
      stopped = count(finished.kind);
      report_.end(1, finished);
    }
    return end(total);
  }

 private:
  Invocation begin(int number, int total, const std::vector<std::shared_ptr<const Event>>& events,
                   int key) {
    Invocation invocation{number,
                          request_id_for(number),
                          events[(number - 1) % events.size()],
                          trace_id_for(options_),
                          options_.client_context,
                          "",
                          nullptr};
    std::string title = "[";
    title += std::to_string(number) + "/" + std::to_string(total) + "] ";
    title += invocation.event->name + ", request " + invocation.request_id;
    report_.begin(key, invocation.request_id, title,
                  {{"requestId", invocation.request_id},
                   {"number", number},
                   {"event", invocation.event->name}});
    return invocation;
  }

  // True when the tool was stopped.
  bool count(Finished::Kind kind) {
    switch (kind) {
      case Finished::Kind::kResult:
        ++results_;
        break;
      case Finished::Kind::kError:
        ++errors_;
        break;
      case Finished::Kind::kTimeout:
        ++timeouts_;
        break;
      case Finished::Kind::kLost:
        ++lost_;
        break;
      case Finished::Kind::kCutShort:
        ++cut_short_;
        return true;
    }
    return false;
  }

  // Makes the function ready for the next invocation; when it cannot be, the run ends here
  // and this is its exit status: stopped, or a start that failed.
  std::optional<int> start_or_end(int total) {
    std::string why;
    const Instance::Ready ready = instance_.make_ready(&why);
    if (ready == Instance::Ready::kReady) return std::nullopt;
    if (ready == Instance::Ready::kStopped) return end(total);
    // A failed init step is the function's failure, not bad input.
    if (instance_.init_failed()) {
      summary(total);
      return 1;
    }
    std::fprintf(stderr, "local_invoke: %s\n", why.c_str());
    summary(total);
    return 2;
  }

  int end(int total) {
    instance_.stop();
    const bool ok = summary(total);
    if (const int sig = stop_signal(); sig != 0) return 128 + sig;
    return ok ? 0 : 1;
  }

  // --max-concurrency: the events go to one process as fast as it polls, up to that many under
  // way, each reported as it ends.
  int run_shared(int total, const std::vector<std::shared_ptr<const Event>>& events) {
    int number = 1;
    bool stopped = false;
    while (!stopped && (number <= total || instance_.under_way() > 0)) {
      if (instance_.under_way() == 0) {
        if (std::optional<int> status = start_or_end(total)) return *status;
      }
      while (number <= total && instance_.can_hand()) {
        const int key = instance_.free_key();
        instance_.hand(begin(number, total, events, key), key);
        ++number;
      }
      for (Instance::Ended& e : instance_.wait_some([&] { return number <= total; })) {
        stopped = count(e.finished.kind) || stopped;
        report_.end(e.key, e.finished);
      }
    }
    return end(total);
  }

  // Shows the summary; true when every invocation gave a result and the function lived.
  bool summary(int total) {
    const int deaths = instance_.deaths();
    const bool ok = results_ == total && deaths == 0 && !instance_.init_failed();
    const char* transport = options_.rpc ? "the legacy RPC interface" : "the Runtime API";
    std::string line = std::string("local_invoke: ") + (ok ? "OK" : "FAILED") + ": " +
                       plural(total, "invocation", "invocations") + " over " + transport + ": " +
                       plural(results_, "result", "results");
    if (errors_ > 0) line += ", " + plural(errors_, "error", "errors");
    if (timeouts_ > 0) line += ", " + std::to_string(timeouts_) + " timed out";
    if (lost_ > 0) line += ", " + std::to_string(lost_) + " lost to the function's end";
    if (cut_short_ > 0) line += ", " + std::to_string(cut_short_) + " cut short by a stop signal";
    const int not_run = total - results_ - errors_ - timeouts_ - lost_ - cut_short_;
    if (not_run > 0) line += ", " + std::to_string(not_run) + " not run";
    if (deaths > 0) line += "; the function died " + plural(deaths, "time", "times");
    if (instance_.init_failed()) line += "; its init failed (" + instance_.ended_how() + ")";
    boost::json::object facts{{"ok", ok},
                              {"initFailed", instance_.init_failed()},
                              {"transport", options_.rpc ? "rpc" : "runtime-api"},
                              {"invocations", total},
                              {"results", results_},
                              {"errors", errors_},
                              {"timedOut", timeouts_},
                              {"lost", lost_},
                              {"cutShort", cut_short_},
                              {"notRun", not_run},
                              {"deaths", deaths}};
    if (instance_.init_failed() && !instance_.init_error().first.empty()) {
      facts["initError"] = json_or_text(instance_.init_error().first);
    }
    report_.summary(line, std::move(facts));
    return ok;
  }

  const Options& options_;
  Side& side_;
  Report& report_;
  Instance instance_;
  int results_ = 0, errors_ = 0, timeouts_ = 0, lost_ = 0, cut_short_ = 0;
};

int run(int argc, char** argv) {
  // What the tool's own parent left open is not the function's to have: a function starts with
  // standard input, output and error alone, as on the service.
  keep_inherited_descriptors_from_functions();
  static Options options;  // the sides' threads read it until the tool exits
  if (Status s = parse_options(argc, argv, &options); !s.ok()) {
    std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.list_event_templates || options.executable.empty()) {
    print_event_templates(options);
    return 0;
  }
  // Connections to the function must fail as errors, not end the tool.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: the signals come to the watcher only.
  watch_stop_signals();
  // Concurrent invocations' lines say whose they are.
  static Report report(options.json, options.serve.has_value() || options.max_concurrency > 1);
  if (options.serve) return serve(options, report);
  // The waker outlives the sides' threads.
  static Waker waker;
  on_stop([] { waker.wake(); });
  MadeSide made = make_side(options, waker);
  if (!made.status.ok()) {
    std::fprintf(stderr, "local_invoke: %s\n", made.status.message().c_str());
    return 2;
  }
  // Never destroyed: a Runtime API side's threads may still wait on a dead function's
  // connections when the tool exits (by _exit, below).
  Side& side = *made.side.release();
  return Session(options, side, waker, report, stopping()).run();
}

}  // namespace
}  // namespace local_invoke

int main(int argc, char** argv) {
  int status = local_invoke::run(argc, argv);
  std::fflush(stdout);
  // The sides' threads may still wait on a dead function's connections.
  _exit(status);
}
