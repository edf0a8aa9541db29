// The local invoke tool's logging options: they set the service's two variables for the
// function, and its JSON lines are shown readably in text and kept as objects under --json.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

namespace json = boost::json;
using test_support::ProcessResult;

// Runs the tool to its end with the given arguments and hands back its exit status and both
// outputs. One test follows a single debug line through the text view, the --json view and a level
// that filters it out. The other gives values the tool must turn down before it reports any
// invocation.
ProcessResult local_invoke(std::vector<std::string> args) {
  test_support::ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = std::move(args);
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(60);
  return test_support::run_process(options);
}

TEST(LocalInvokeLogs, JsonLinesAreShownByLevelRequestIdAndMessage) {
  test_support::Scratch scratch("local_invoke_logs");
  const std::string event = scratch.write("order.json", R"({"item":"tea","work_ms":1})");
  // Both of the first two runs expect this same ID, so the tool's request IDs must be predictable
  // from run to run.
  const std::string id = "00000000-0000-4000-8000-000000000001";
  // This run and the next swap the two option forms, "--name value" and "--name=value", and the
  // case of the values, so each option is tried both ways.
  ProcessResult text = local_invoke(
      {"--log-format", "json", "--log-level=DEBUG", "-e", event, CONCURRENT_EXAMPLE_PATH});
  EXPECT_EQ(text.exit_status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("  log     | DEBUG " + id + " working for 1 ms\n"), std::string::npos)
      << text.out;

  ProcessResult objects = local_invoke({"--json", "--log-format=JSON", "--log-level", "debug", "-e",
                                        event, CONCURRENT_EXAMPLE_PATH});
  EXPECT_EQ(objects.exit_status, 0) << objects.err;
  // Only the first line is parsed: it is the invocation's record, and the rest of the output is
  // not needed here.
  json::object record = json::parse(objects.out.substr(0, objects.out.find('\n'))).as_object();
  // Checked before the array is opened, since operator[] on the object adds a null member when log
  // is missing and as_array() would then throw.
  ASSERT_TRUE(record["log"].is_array()) << objects.out;
  ASSERT_EQ(record["log"].as_array().size(), 1u) << objects.out;
  json::object line = record["log"].as_array()[0].as_object();
  EXPECT_EQ(line["level"], "DEBUG");
  EXPECT_EQ(line["message"], "working for 1 ms");
  EXPECT_EQ(line["requestId"], id.c_str());

  // Text lines stay as they come; the level is INFO's, so the debug line is dropped.
  ProcessResult plain = local_invoke(
      {"--log-format", "text", "--log-level", "info", "-e", event, CONCURRENT_EXAMPLE_PATH});
  EXPECT_EQ(plain.exit_status, 0);
  // The debug line is the one log line this event produces, as the size check above shows, so at
  // level info no log row may remain.
  EXPECT_EQ(plain.out.find("log     |"), std::string::npos) << plain.out;
}

TEST(LocalInvokeLogs, AValueThatNamesNoFormatOrLevelIsBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--log-format", "xml"}, "local_invoke: --log-format takes one of json, text, not xml"},
      {{"--log-level=loud"},
       "local_invoke: --log-level takes one of trace, debug, info, warn, error, fatal, not loud"},
  };
  // Not const, because the function's path is appended to each row's arguments. With a usable
  // function given, the option's value is the one thing left to refuse.
  for (Case& c : cases) {
    c.args.push_back(BOOTSTRAP_PATH);
    ProcessResult run = local_invoke(c.args);
    // Bad input has its own status, 2, distinct from the 0 of the runs above.
    EXPECT_EQ(run.exit_status, 2);
    // Only the start is compared, so the tool may print more after the message.
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    // Standard output stays empty, so a script reading it never takes an error message for a
    // result.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
