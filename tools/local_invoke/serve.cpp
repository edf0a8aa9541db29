// The local Invoke API endpoint, put together from its rooms: the HTTP endpoint (accept, parse,
// route), the Invoke API (checks, the job, the reply), and the instance pool (queue, slots).
// One thread per HTTP connection parses a request, checks it as the service does and queues an
// invocation; the instances take invocations from the queue as they become idle. A
// RequestResponse caller waits for its invocation's end; an Event caller gets 202 at once.
#include "tools/local_invoke/serve.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/local_invoke/http_endpoint.h"
#include "tools/local_invoke/instance_pool.h"
#include "tools/local_invoke/invoke_api.h"
#include "tools/local_invoke/serve_counts.h"
#include "tools/local_invoke/stop_signals.h"

namespace local_invoke {

namespace {

using function_service::Status;

std::string transport(const Options& options) {
  return options.rpc ? "the legacy RPC interface" : "the Runtime API";
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void summary(const Options& options, Report& report, const Counts& c, int deaths) {
  const int total = c.results + c.errors + c.timeouts + c.lost + c.cut_short;
  std::string line = "local_invoke: served " + plural(total, "invocation", "invocations") + " on " +
                     plural(options.concurrency, "instance", "instances") + " over " +
                     transport(options) + ": " + plural(c.results, "result", "results");
  if (c.errors > 0) line += ", " + plural(c.errors, "error", "errors");
  if (c.timeouts > 0) line += ", " + std::to_string(c.timeouts) + " timed out";
  if (c.lost > 0) line += ", " + std::to_string(c.lost) + " lost to the function's end";
  if (c.cut_short > 0) line += ", " + std::to_string(c.cut_short) + " cut short by the stop";
  if (c.events > 0) line += " (" + plural(c.events, "Event call", "Event calls") + ")";
  if (c.refused > 0) line += "; " + std::to_string(c.refused) + " refused with 429";
  const int other = c.rejected - c.refused;
  if (other > 0) line += "; " + plural(other, "request", "requests") + " rejected";
  if (deaths > 0) line += "; the function died " + plural(deaths, "time", "times");
  if (c.init_failed > 0) line += "; its init failed " + plural(c.init_failed, "time", "times");
  if (c.not_run > 0) {
    line += "; " + plural(c.not_run, "waiting call", "waiting calls") + " answered 503 at the stop";
  }
  if (c.dropped > 0) {
    line += "; " + plural(c.dropped, "accepted Event call", "accepted Event calls") +
            " dropped at the stop";
  }
  report.summary(line, {{"transport", options.rpc ? "rpc" : "runtime-api"},
                        {"instances", options.concurrency},
                        {"invocations", total},
                        {"results", c.results},
                        {"errors", c.errors},
                        {"timedOut", c.timeouts},
                        {"lost", c.lost},
                        {"cutShort", c.cut_short},
                        {"eventCalls", c.events},
                        {"refused", c.refused},
                        {"rejected", other},
                        {"deaths", deaths},
                        {"initFailed", c.init_failed},
                        {"notRun", c.not_run},
                        {"eventsDropped", c.dropped}});
}

struct Served {
  Served(const Options& options, Report& report)
      : pool(options, report, counts),
        api(options, report, pool, counts),
        urls(options, report, pool, api),
        endpoint(options, api, urls, report) {}

  ServeCounts counts;
  InstancePool pool;
  InvokeApi api;
  FunctionUrlApi urls;
  HttpEndpoint endpoint;
};

}  // namespace

int serve(const Options& options, Report& report) {
  // Never destroyed: connection threads may still be at work when the tool exits.
  auto* served = new Served(options, report);
  if (Status s = served->endpoint.listen(); !s.ok()) {
    std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
    return 2;
  }
  if (Status s = served->pool.start(); !s.ok()) {
    std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
    served->pool.stop_instances();
    return 2;
  }
  served->endpoint.start();
  report.say("local_invoke: serving " + options.function_name + " (" +
             std::to_string(options.concurrency) + " instance" +
             (options.concurrency == 1 ? "" : "s") + " of " + options.executable + " over " +
             transport(options) + ") at " + served->endpoint.url() +
             "; SIGINT, SIGTERM or SIGHUP stops");
  served->pool.wait_for_stop();
  report.say(std::string("local_invoke: stopping (SIG") + sigabbrev_np(stop_signal()) + ")");
  served->pool.stop_instances();
  // Every caller still waiting has its answer by now; it is sent before the summary.
  served->endpoint.wait_for_answers(std::chrono::seconds(2));
  summary(options, report, served->counts.get(), served->pool.deaths());
  return 0;
}

}  // namespace local_invoke
