// local_invoke --json with the example functions: what scripts read from each line.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;

// Runs the tool with --json and reads its standard output as one JSON document a line. run_json
// keeps both the raw lines and the parsed objects, because the way a number is written shows only
// in the text while members are easier to check once parsed. Each invocation gives one record and
// a summary follows them; when the init fails, the summary is all there is.
struct JsonRun {
  ProcessResult process;
  std::vector<std::string> lines;  // standard output, line by line
  std::vector<boost::json::object> objects;
};

JsonRun run_json(std::vector<std::string> args) {
  ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = {"--json"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  JsonRun run{test_support::run_process(options), {}, {}};
  std::istringstream lines(run.process.out);
  for (std::string line; std::getline(lines, line);) {
    run.lines.push_back(line);
    boost::system::error_code ec;
    // The overload with an error code doesn't throw, so a bad line is reported with its text and
    // the lines after it are still read.
    boost::json::value v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << "not JSON: " << line;
    // A line that is no object is left out here but stays in lines, so the two share indexes only
    // while every line is an object.
    if (!ec && v.is_object()) run.objects.push_back(v.as_object());
  }
  return run;
}

TEST(JsonLines, DurationsArePlainDecimalMillisecondsAndTheEventIsItsLabel) {
  for (bool rpc : {false, true}) {
    SCOPED_TRACE(rpc ? "legacy RPC" : "Runtime API");
    std::vector<std::string> args = {"-n", "3", BOOTSTRAP_PATH};
    if (rpc) args.insert(args.begin(), "--rpc");
    const JsonRun run = run_json(args);
    EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
    // Three invocations and the summary. This must be an assertion, as the loop below indexes the
    // first three.
    ASSERT_EQ(run.lines.size(), 4u) << run.process.out;
    // The raw text is matched because a parsed double no longer shows how it was written: a line
    // ending in 0.266} passes, one ending in 2.66E-1} does not.
    for (int i = 0; i < 3; ++i) {
      // No exponent form: "durationMs":0.266, the last member.
      EXPECT_TRUE(
          std::regex_search(run.lines[i], std::regex(R"("durationMs":[0-9]+\.[0-9]{3}\}$)")))
          << run.lines[i];
      EXPECT_EQ(run.objects[i].at("event"), "sample event");
      EXPECT_GE(run.objects[i].at("durationMs").to_number<double>(), 0.0);
    }
  }
}

// Bytes that are not JSON come as text beside a null result, a streamed response's whole.
TEST(JsonLines, AStreamedResultThatIsNotJsonIsText) {
  const JsonRun run = run_json({STREAM_EXAMPLE_PATH});
  EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
  ASSERT_EQ(run.objects.size(), 2u) << run.process.out;
  EXPECT_EQ(run.objects[0].at("outcome"), "result");
  // The member must be there and be null: at() throws if it is missing, so leaving it out would
  // fail too.
  EXPECT_EQ(run.objects[0].at("result"), nullptr);
  EXPECT_EQ(run.objects[0].at("resultText"), "piece 1 of 3\npiece 2 of 3\npiece 3 of 3\n");
}

TEST(JsonLines, AFailedInitsSummaryCarriesItsErrorDocument) {
  struct Case {
    const char* transport;
    bool reported;  // the legacy RPC interface has no way to report an init failure
  };
  for (const Case& c : {Case{"Runtime API", true}, Case{"legacy RPC", false}}) {
    SCOPED_TRACE(c.transport);
    std::vector<std::string> args = {INIT_STEP_EXAMPLE_PATH};
    if (!c.reported) args.insert(args.begin(), "--rpc");
    const JsonRun run = run_json(args);
    EXPECT_EQ(run.process.exit_status, 1) << run.process.err;
    // No invocation can run after a failed init, so the summary is the first and only object.
    ASSERT_EQ(run.objects.size(), 1u) << run.process.out;
    const boost::json::object& summary = run.objects[0].at("summary").as_object();
    EXPECT_EQ(summary.at("initFailed"), true);
    if (c.reported) {
      EXPECT_EQ(
          summary.at("initError"),
          boost::json::parse(
              R"({"errorMessage":"GREETING_TABLE is not set","errorType":"MissingConfiguration"})"));
    } else {
      // Over RPC the member is absent, not null, so a script can test for its presence.
      EXPECT_FALSE(summary.contains("initError")) << run.process.out;
    }
    // Asserted because back() may not be called on an empty array.
    ASSERT_FALSE(summary.at("log").as_array().empty()) << run.process.out;
    // Checked for both transports: over RPC, where there is no error document, the log is where
    // the summary still gives the reason.
    EXPECT_TRUE(summary.at("log").as_array().back().as_string().ends_with(
        "init step failed with MissingConfiguration: GREETING_TABLE is not set"));
  }
}

}  // namespace
