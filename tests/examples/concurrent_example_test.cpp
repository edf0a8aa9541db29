// The concurrent example as the service runs it on Lambda Managed Instances: one process with
// AWS_LAMBDA_MAX_CONCURRENCY workers against a Runtime API serving them all at once.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/concurrent_api.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

namespace json = boost::json;
using test_support::ApiInvocation;
using test_support::ApiReport;
using test_support::ConcurrentApi;

ApiInvocation order(const std::string& id, const std::string& body, const std::string& trace) {
  ApiInvocation i;
  i.id = id;
  i.body = body;
  i.trace_id = trace;
  return i;
}

std::optional<ApiReport> report_of(const ConcurrentApi& api, const std::string& id) {
  for (const ApiReport& r : api.reports()) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

// Four workers take four orders together; each answers its own with its own trace header, and
// an order without an item is the function's error, which costs no worker.
TEST(ConcurrentExample, AnswersEachOrderOnItsOwnWorker) {
  ConcurrentApi api;
  api.hold_until_waiting(4);
  const char* items[] = {"tea", "coffee", "cocoa"};
  for (int i = 0; i < 3; ++i) {
    api.add(order("order-" + std::to_string(i),
                  R"({"item":")" + std::string(items[i]) + R"(","work_ms":50})",
                  "Root=1-00000000-00000000000000000000000" + std::to_string(i)));
  }
  api.add(order("no-item", "{}", ""));
  test_support::ProcessOptions options;
  options.path = CONCURRENT_EXAMPLE_PATH;
  options.env = {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                 {"AWS_LAMBDA_MAX_CONCURRENCY", "4"},
                 {"AWS_LAMBDA_LOG_FORMAT", "JSON"}};
  test_support::Process function(options);
  ASSERT_TRUE(api.wait_reports(4));
  for (int i = 0; i < 3; ++i) {
    const std::string id = "order-" + std::to_string(i);
    std::optional<ApiReport> r = report_of(api, id);
    ASSERT_TRUE(r) << id;
    json::object answer = json::parse(r->body).as_object();
    EXPECT_EQ(answer["item"], items[i]);
    EXPECT_EQ(answer["requestId"], id.c_str());
    EXPECT_EQ(answer["traceId"],
              ("Root=1-00000000-00000000000000000000000" + std::to_string(i)).c_str());
    EXPECT_EQ(answer["workers"], 4);
  }
  std::optional<ApiReport> failed = report_of(api, "no-item");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, "error");
  EXPECT_EQ(json::parse(failed->body).at("errorType"), "InvalidEvent");
  // The debug lines stay below the service's default level.
  test_support::ProcessResult run = function.kill();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(api.connections(), 4);
}

// At DEBUG the example's line shows in JSON with its own request ID, as the README shows it.
TEST(ConcurrentExample, ItsDebugLineCarriesItsRequestId) {
  ConcurrentApi api;
  api.add(order("order-1", R"({"item":"tea","work_ms":20})", ""));
  test_support::ProcessOptions options;
  options.path = CONCURRENT_EXAMPLE_PATH;
  options.env = {{"AWS_LAMBDA_RUNTIME_API", api.address()},
                 {"AWS_LAMBDA_MAX_CONCURRENCY", "2"},
                 {"AWS_LAMBDA_LOG_FORMAT", "JSON"},
                 {"AWS_LAMBDA_LOG_LEVEL", "DEBUG"}};
  test_support::Process function(options);
  ASSERT_TRUE(api.wait_reports(1));
  test_support::ProcessResult run = function.kill();
  ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
  json::object line = json::parse(run.err).as_object();
  EXPECT_EQ(line["level"], "DEBUG");
  EXPECT_EQ(line["message"], "working for 20 ms");
  EXPECT_EQ(line["requestId"], "order-1");
}

// Through the local invoke tool, which hands one event at a time to whichever worker polls; the
// workers run, and SIGTERM at the end stops them all.
TEST(ConcurrentExample, RunsUnderTheLocalInvokeTool) {
  test_support::Scratch scratch("concurrent_example");
  test_support::ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = {"--json",
                  "--env",
                  "AWS_LAMBDA_MAX_CONCURRENCY=4",
                  "-n",
                  "3",
                  "-e",
                  scratch.write("tea.json", R"({"item":"tea"})"),
                  CONCURRENT_EXAMPLE_PATH};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(60);
  test_support::ProcessResult run = test_support::run_process(options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::istringstream lines(run.out);
  int results = 0;
  for (std::string line; std::getline(lines, line);) {
    json::object record = json::parse(line).as_object();
    if (record.contains("summary")) continue;
    EXPECT_EQ(record["outcome"], "result") << line;
    EXPECT_EQ(record["result"].at("workers"), 4) << line;
    EXPECT_EQ(record["result"].at("requestId"), record["requestId"]) << line;
    ++results;
  }
  EXPECT_EQ(results, 3) << run.out;

  // As the README shows it.
  options.args = {"--env",
                  "AWS_LAMBDA_MAX_CONCURRENCY=4",
                  "-n",
                  "3",
                  "-e",
                  scratch.write("tea.json", R"({"item":"tea"})"),
                  CONCURRENT_EXAMPLE_PATH};
  test_support::ProcessResult text = test_support::run_process(options);
  EXPECT_EQ(text.exit_status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("OK: 3 invocations over the Runtime API: 3 results"), std::string::npos)
      << text.out;
}

}  // namespace
