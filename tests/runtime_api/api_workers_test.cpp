// Many invocations at once over the Runtime API: this program started again as a function with
// AWS_LAMBDA_MAX_CONCURRENCY, against a Runtime API that serves many pollers at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/function_info.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/output.h"
#include "function_service/shutdown.h"
#include "function_service/start.h"
#include "tests/support/concurrent_api.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

namespace json = boost::json;
using function_service::Context;
using function_service::LogLevel;
using function_service::Result;
using test_support::ApiInvocation;
using test_support::ApiReport;
using test_support::ConcurrentApi;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::ProcessResult;

constexpr char kFixtureVariable[] = "API_WORKERS_FIXTURE";

// The fixture's handler. The event may ask it to make a file once it runs ({"mark": path}), to
// log ({"log": text, "level": name}), to wait until a file exists ({"wait_for": path}) or to
// throw ({"throw": text}); it answers with what it saw of its own invocation.
Result fixture_handler(const Context& ctx, const json::value& event) {
  const json::object& e = event.as_object();
  if (const json::value* path = e.if_contains("mark")) {
    std::ofstream(json::value_to<std::string>(*path)).flush();
  }
  if (const json::value* text = e.if_contains("log")) {
    const std::string level = e.contains("level") ? json::value_to<std::string>(e.at("level")) : "";
    const LogLevel levels[] = {LogLevel::kTrace, LogLevel::kDebug, LogLevel::kInfo,
                               LogLevel::kWarn,  LogLevel::kError, LogLevel::kFatal};
    const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    LogLevel chosen = LogLevel::kInfo;
    for (int i = 0; i < 6; ++i) {
      if (level == names[i]) chosen = levels[i];
    }
    function_service::log(chosen, json::value_to<std::string>(*text));
  }
  if (const json::value* path = e.if_contains("wait_for")) {
    while (!std::filesystem::exists(json::value_to<std::string>(*path))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (const json::value* text = e.if_contains("throw")) {
    throw std::runtime_error(json::value_to<std::string>(*text));
  }
  const char* variable = std::getenv("_X_AMZN_TRACE_ID");
  return json::value{
      {"requestId", ctx.function_context()->request_id},
      {"trace", ctx.value("x-amzn-trace-id")},
      {"traceVariable", variable != nullptr ? json::value(variable) : json::value(nullptr)},
      {"done", ctx.done()},
      {"workers", function_service::function_info().max_concurrency},
  };
}

ProcessOptions fixture(const ConcurrentApi& api, const std::string& workers,
                       std::map<std::string, std::string> env = {}) {
  ProcessOptions options;
  options.path = test_support::self_path();
  options.env = std::move(env);
  options.env[kFixtureVariable] = "1";
  options.env["AWS_LAMBDA_RUNTIME_API"] = api.address();
  options.env["AWS_LAMBDA_MAX_CONCURRENCY"] = workers;
  return options;
}

ApiInvocation invocation(std::string id, std::string body = "{}") {
  ApiInvocation i;
  i.id = std::move(id);
  i.body = std::move(body);
  return i;
}

std::string event(json::object fields) {
  return json::serialize(fields);
}

std::optional<ApiReport> report_of(const ConcurrentApi& api, const std::string& id) {
  for (const ApiReport& r : api.reports()) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

int poll_connection(const ConcurrentApi& api, const std::string& id) {
  for (const auto& p : api.polls()) {
    if (p.id == id) return p.connection;
  }
  return -1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// The N workers poll at once, each on its own connection: the API answers no poll until all N
// wait, and each invocation runs until all N have been handed out. Each result then comes back
// on its own ID, on the connection its poll came on, with its own trace header, and the
// process-wide trace variable is left alone.
TEST(ApiWorkers, AllPollAtOnceAndEachResultComesBackOnItsOwnIdAndConnection) {
  for (int n : {2, 4, 16}) {
    SCOPED_TRACE("workers " + std::to_string(n));
    test_support::Scratch scratch("api_workers");
    ConcurrentApi api;
    api.hold_until_waiting(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      ApiInvocation traced =
          invocation("id-" + std::to_string(i), event({{"wait_for", scratch.dir + "/all"}}));
      traced.trace_id = "Root=1-00000000-" + std::to_string(i) + ";Sampled=1";
      api.add(traced);
    }
    Process function(fixture(api, std::to_string(n)));
    ASSERT_TRUE(test_support::eventually([&] { return api.polls().size() == std::size_t(n); }));
    scratch.write("all", "");
    ASSERT_TRUE(api.wait_reports(static_cast<std::size_t>(n)));
    EXPECT_GE(api.most_waiting(), static_cast<std::size_t>(n));
    EXPECT_EQ(api.connections(), n);
    std::set<int> connections;
    for (int i = 0; i < n; ++i) {
      const std::string id = "id-" + std::to_string(i);
      std::optional<ApiReport> r = report_of(api, id);
      ASSERT_TRUE(r) << id;
      EXPECT_EQ(r->kind, "response");
      json::object result = json::parse(r->body).as_object();
      EXPECT_EQ(result["requestId"], id.c_str());
      EXPECT_EQ(result["trace"], ("Root=1-00000000-" + std::to_string(i) + ";Sampled=1").c_str());
      EXPECT_TRUE(result["traceVariable"].is_null()) << r->body;
      EXPECT_EQ(result["workers"], n);
      EXPECT_EQ(r->connection, poll_connection(api, id));
      connections.insert(r->connection);
    }
    EXPECT_EQ(connections.size(), static_cast<std::size_t>(n));
    ProcessResult run = function.kill();
    EXPECT_EQ(run.err, "");
  }
}

// A worker count the runtime cannot use is said on one line, and one worker runs: the single
// loop, which publishes the trace variable as ever.
TEST(ApiWorkers, AnUnusableCountRunsTheSingleLoopAfterOneLine) {
  ConcurrentApi api;
  ApiInvocation traced = invocation("only");
  traced.trace_id = "Root=1-00000000-000000000000000000000001";
  api.add(traced);
  Process function(fixture(api, "many"));
  ASSERT_TRUE(api.wait_reports(1));
  json::object result = json::parse(report_of(api, "only")->body).as_object();
  EXPECT_EQ(result["workers"], 1);
  EXPECT_EQ(result["traceVariable"], "Root=1-00000000-000000000000000000000001");
  ProcessResult run = function.kill();
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_TRUE(lines[0].ends_with(
      " AWS_LAMBDA_MAX_CONCURRENCY \"many\" is not a positive whole number; running one "
      "invocation at a time"))
      << lines[0];
}

// An invocation that runs on, past its own deadline, holds up none of the others: they are
// reported while it still runs, each with the deadline it was given.
TEST(ApiWorkers, ASlowInvocationPastItsDeadlineDelaysNoOther) {
  test_support::Scratch scratch("api_workers");
  const std::string release = scratch.dir + "/release";
  ConcurrentApi api;
  api.hold_until_waiting(4);
  const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    1000;
  ApiInvocation slow = invocation("slow", event({{"wait_for", release}}));
  slow.deadline_ms = past;
  api.add(slow);
  for (int i = 0; i < 3; ++i) api.add(invocation("fast-" + std::to_string(i)));
  Process function(fixture(api, "4"));
  ASSERT_TRUE(api.wait_reports(3));
  EXPECT_FALSE(report_of(api, "slow"));
  for (int i = 0; i < 3; ++i) {
    std::optional<ApiReport> r = report_of(api, "fast-" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).at("done"), false) << r->body;
  }
  // The next fast one goes to a worker that is free, not behind the slow one.
  api.add(invocation("fast-3"));
  ASSERT_TRUE(api.wait_reports(4));
  EXPECT_FALSE(report_of(api, "slow"));
  scratch.write("release", "");
  ASSERT_TRUE(api.wait_reports(5));
  EXPECT_EQ(json::parse(report_of(api, "slow")->body).at("done"), true);
  function.kill();
}

// A connection that breaks under one worker costs that worker its connection and that
// invocation its report; the worker polls again on a new connection, and the others keep
// theirs.
TEST(ApiWorkers, ABrokenConnectionIsReopenedForThatWorkerAlone) {
  ConcurrentApi api;
  api.hold_until_waiting(3);
  ApiInvocation cut = invocation("cut");
  cut.reset_on_report = true;
  api.add(cut);
  api.add(invocation("a"));
  api.add(invocation("b"));
  Process function(fixture(api, "3"));
  ASSERT_TRUE(api.wait_reports(2));
  ASSERT_TRUE(api.wait_waiting(3));  // the cut worker polls again, beside the other two
  EXPECT_EQ(api.connections(), 4);
  for (const char* id : {"a", "b", "c", "d", "e"}) api.add(invocation(id));
  ASSERT_TRUE(api.wait_reports(5));
  const int cut_connection = poll_connection(api, "cut");
  for (const ApiReport& r : api.reports()) {
    EXPECT_NE(r.connection, cut_connection) << r.id;
    EXPECT_EQ(r.kind, "response") << r.id;
  }
  EXPECT_FALSE(report_of(api, "cut"));
  EXPECT_EQ(api.connections(), 4);
  ProcessResult run = function.kill();
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("failed to POST to http://" + api.address() +
                          "/2018-06-01/runtime/invocation/cut/response: "),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; polling again on a new connection")) << lines[0];
}

// A handler that ends abnormally ends the process, as in the single loop, and so does a reply
// the service gives when it cannot go on; but an invocation already running on another worker
// finishes and is reported first, and nothing new is run.
TEST(ApiWorkers, AStopLetsRunningInvocationsFinishAndRunsNothingNew) {
  struct Case {
    const char* name;
    json::object event;
    int report_status;
    std::string last_line;
    // Whether the stop comes before the report: then an invocation handed out after the report
    // is known to come after the stop.
    bool stops_before_report;
  };
  const std::string kPanic =
      "calling the handler function resulted in a panic, the process should exit";
  const std::vector<Case> cases = {
      {"abnormal end", {{"throw", "broken"}}, 202, kPanic, true},
      {"service cannot go on",
       {},
       500,
       "unexpected error occurred when sending the function functionResponse to the API: failed "
       "to POST to ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Scratch scratch("api_workers");
    const std::string release = scratch.dir + "/release";
    ConcurrentApi api;
    api.hold_until_waiting(3);
    const std::string running = scratch.dir + "/running";
    api.add(invocation("running", event({{"mark", running}, {"wait_for", release}})));
    json::object stopping = c.event;
    stopping["wait_for"] = running;
    ApiInvocation stopper = invocation("stopper", event(stopping));
    stopper.report_status = c.report_status;
    api.add(stopper);
    Process function(fixture(api, "3"));
    ASSERT_TRUE(api.wait_reports(1));
    if (c.stops_before_report) {
      // Handed out after the stop, to a worker still waiting in its poll: never run.
      api.add(invocation("late"));
      ASSERT_TRUE(test_support::eventually([&] { return poll_connection(api, "late") > 0; }));
    }
    scratch.write("release", "");
    ProcessResult run = function.wait();
    EXPECT_EQ(run.exit_status, 1);
    ASSERT_TRUE(report_of(api, "running"));
    EXPECT_FALSE(report_of(api, "late"));
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.last_line), std::string::npos) << run.err;
  }
}

// SIGTERM while invocations run on several workers: no worker polls again, each running one
// finishes and is reported, the hook runs, and the process exits 0.
TEST(ApiWorkers, SigtermLetsTheRunningInvocationsFinishThenRunsTheHooks) {
  test_support::Scratch scratch("api_workers");
  const std::string release = scratch.dir + "/release";
  ConcurrentApi api;
  api.hold_until_waiting(3);
  for (const char* id : {"one", "two"}) {
    api.add(invocation(id, event({{"mark", scratch.dir + "/" + id}, {"wait_for", release}})));
  }
  ProcessOptions options = fixture(api, "3");
  options.env[kFixtureVariable] = "hook";
  Process function(options);
  ASSERT_TRUE(test_support::eventually([&] {
    return std::filesystem::exists(scratch.dir + "/one") &&
           std::filesystem::exists(scratch.dir + "/two");
  }));
  ASSERT_EQ(::kill(function.pid(), SIGTERM), 0);
  scratch.write("release", "");
  ProcessResult run = function.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "hook ran\n");
  EXPECT_EQ(api.reports().size(), 2u);
  for (const ApiReport& r : api.reports()) EXPECT_EQ(r.kind, "response") << r.id;
}

// In JSON, each line a handler logs carries the request ID of its own invocation, however many
// run at once; lines below the level are dropped.
TEST(ApiWorkers, JsonLogLinesCarryTheirOwnInvocationsRequestId) {
  constexpr int kWorkers = 16;
  ConcurrentApi api;
  api.hold_until_waiting(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    const std::string id = "id-" + std::to_string(i);
    api.add(invocation(id, event({{"log", "from " + id}, {"level", "warn"}})));
    api.add(invocation(id + "-quiet", event({{"log", "quiet " + id}, {"level", "debug"}})));
  }
  Process function(fixture(api, std::to_string(kWorkers),
                           {{"AWS_LAMBDA_LOG_FORMAT", "JSON"}, {"AWS_LAMBDA_LOG_LEVEL", "INFO"}}));
  ASSERT_TRUE(api.wait_reports(2 * kWorkers));
  ProcessResult run = function.kill();
  std::set<std::string> seen;
  for (const std::string& line : lines_of(run.err)) {
    json::object o = json::parse(line).as_object();
    EXPECT_EQ(o["level"], "WARN") << line;
    const std::string message = json::value_to<std::string>(o["message"]);
    ASSERT_TRUE(message.starts_with("from ")) << line;
    EXPECT_EQ(o["requestId"], message.substr(5).c_str()) << line;
    seen.insert(message);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWorkers)) << run.err;
}

// In JSON, a handler's abnormal end is an ERROR line with the error's fields and its request
// ID, and the process's last line is FATAL.
TEST(ApiWorkers, JsonAbnormalEndIsAnErrorLineThenAFatalOne) {
  ConcurrentApi api;
  api.add(invocation("throws", event({{"throw", "broken"}})));
  ProcessResult run =
      test_support::run_process(fixture(api, "2", {{"AWS_LAMBDA_LOG_FORMAT", "JSON"}}));
  EXPECT_EQ(run.exit_status, 1);
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  json::object error = json::parse(lines[0]).as_object();
  EXPECT_EQ(error["level"], "ERROR");
  EXPECT_EQ(error["requestId"], "throws");
  EXPECT_EQ(error["errorType"], "runtime_error");
  EXPECT_EQ(error["errorMessage"], "broken");
  EXPECT_TRUE(error["stackTrace"].is_array()) << lines[0];
  json::object last = json::parse(lines[1]).as_object();
  EXPECT_EQ(last["level"], "FATAL");
  EXPECT_EQ(last["message"],
            "calling the handler function resulted in a panic, the process should exit");
  EXPECT_FALSE(last.contains("requestId"));
}

// In JSON a failed init step's last line is FATAL and carries the failure's fields.
TEST(ApiWorkers, JsonInitFailureIsAFatalLineWithTheErrorsFields) {
  ConcurrentApi api;
  ProcessOptions options = fixture(api, "4", {{"AWS_LAMBDA_LOG_FORMAT", "JSON"}});
  options.env[kFixtureVariable] = "init-fails";
  ProcessResult run = test_support::run_process(options);
  EXPECT_EQ(run.exit_status, 1);
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  json::object last = json::parse(lines[0]).as_object();
  EXPECT_EQ(last["level"], "FATAL");
  EXPECT_EQ(last["message"], "init step failed with Missing: TABLE is not set");
  EXPECT_EQ(last["errorType"], "Missing");
  EXPECT_EQ(last["errorMessage"], "TABLE is not set");
  EXPECT_EQ(last["stackTrace"], json::array());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* role = std::getenv(kFixtureVariable); role != nullptr) {
    if (std::string_view(role) == "init-fails") {
      function_service::start(
          [] {
            return function_service::HandlerError{"TABLE is not set", "Missing"};
          },
          fixture_handler);
    }
    if (std::string_view(role) == "hook") {
      function_service::on_shutdown([] { function_service::write_stdout("hook ran\n"); });
    }
    function_service::start(fixture_handler);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
