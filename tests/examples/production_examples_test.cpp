// The init-step, streaming and shutdown-hook examples as a user runs them: through the local
// invoke tool, over either transport.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/last_line.h"
#include "tests/support/process.h"

namespace {

using test_support::last_line;

using test_support::ProcessOptions;
using test_support::ProcessResult;

// One transport to run every test over.
struct Mode {
  const char* name;
  // Empty for the Runtime API. rpc() takes any flag at all to mean RPC, so a new mode with flags
  // of its own needs a change there too.
  std::vector<std::string> flags;
  const char* transport;  // as the summary names it
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.name;
}

// A new fixture, with its own scratch directory, is made for each test in each mode, so event
// files are not shared between them.
class Example : public testing::TestWithParam<Mode> {
 protected:
  Example() {
    // Has to be a writable array: mkdtemp replaces the X characters in place and returns a pointer
    // to this same buffer.
    char pattern[] = "/tmp/production_examples_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    // On failure mkdtemp returns null and dir_ stays empty, which the destructor reads as nothing
    // to remove.
    dir_ = made ? made : "";
  }
  ~Example() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes an event file and returns its path. The stream is a temporary, so the file is closed
  // before the tool can read it; a name used twice in one test overwrites the first file.
  std::string event(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  bool rpc() const { return !GetParam().flags.empty(); }

  // Runs the tool on `function` with `args` (events and options) in this mode.
  ProcessResult run(const std::string& function, std::vector<std::string> args,
                    std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.path = LOCAL_INVOKE_PATH;
    // The order counts: the mode's flags, then the caller's options and events, then the
    // function's path last.
    options.args = GetParam().flags;
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.args.push_back(function);
    options.env = std::move(env);
    // Set after the caller's variables are moved in, so this PATH replaces one given in env.
    options.env["PATH"] = "/usr/bin:/bin";
    options.timeout = std::chrono::seconds(60);
    return test_support::run_process(options);
  }

  std::string dir_;
};

// The prefix is left empty, so a test's full name is the fixture, the test and the mode, ending
// for example in "/Rpc".
INSTANTIATE_TEST_SUITE_P(, Example,
                         testing::Values(Mode{"RuntimeApi", {}, "the Runtime API"},
                                         Mode{"Rpc", {"--rpc"}, "the legacy RPC interface"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A newline at the end of the text gives no empty last entry, which the shutdown test relies on
// when it counts lines from the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that start with `label` (as "  piece   | "), without it.
std::vector<std::string> labelled(const std::string& out, const std::string& label) {
  // Rebuilds the tool's column layout: "piece" becomes "  piece", is padded to 9 characters and
  // gets " | ", 12 in all. A label of more than 7 characters would be cut short by the resize and
  // match the wrong lines.
  std::string prefix = "  " + label;
  prefix.resize(9, ' ');
  prefix += " | ";
  std::vector<std::string> found;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// Runs the same function twice, first without the variable and then with it, so the variable alone
// accounts for the difference.
TEST_P(Example, InitStepFailsTheStartWithoutItsVariableAndServesWithIt) {
  ProcessResult failed = run(INIT_STEP_EXAMPLE_PATH, {});
  EXPECT_EQ(failed.exit_status, 1) << failed.out << failed.err;
  EXPECT_EQ(failed.err, "");
  std::vector<std::string> init = labelled(failed.out, "init");
  ASSERT_EQ(init.size(), 1u) << failed.out;
  // RPC shows the failure as one line of text that includes the error type. The Runtime API shows
  // the JSON error report, with the type on a line of its own as well.
  if (rpc()) {
    EXPECT_EQ(init[0], "init step failed with MissingConfiguration: GREETING_TABLE is not set");
  } else {
    EXPECT_EQ(init[0], R"({"errorMessage":"GREETING_TABLE is not set",)"
                       R"("errorType":"MissingConfiguration"})");
    EXPECT_EQ(labelled(failed.out, "type"), std::vector<std::string>{"MissingConfiguration"});
  }
  // No event was given, yet one invocation is counted: it is reported as not run because the init
  // ended first.
  EXPECT_EQ(last_line(failed.out), std::string("local_invoke: FAILED: 1 invocation over ") +
                                       GetParam().transport +
                                       ": 0 results, 1 not run; its init failed (exit status 1)");

  ProcessResult served =
      run(INIT_STEP_EXAMPLE_PATH, {"-e", event("e.json", "[1]")}, {{"GREETING_TABLE", "hellos"}});
  EXPECT_EQ(served.exit_status, 0) << served.out << served.err;
  EXPECT_EQ(labelled(served.out, "result"),
            std::vector<std::string>{R"({"table":"hellos","event":[1]})"});
  // A start that succeeds prints no init line.
  EXPECT_TRUE(labelled(served.out, "init").empty());
}

// Over the Runtime API the pieces show as they arrive, each with its time; over RPC they come
// back gathered into one result.
TEST_P(Example, StreamShowsItsPiecesAsTheyArriveOrGathered) {
  ProcessResult run_ =
      run(STREAM_EXAMPLE_PATH, {"-e", event("paced.json", R"({"pieces":3,"delay_ms":60})"), "-e",
                                event("url.json", R"({"pieces":1,"url":true})"), "-e",
                                event("broken.json", R"({"pieces":3,"fail_after":1})"), "-e",
                                event("early.json", R"({"pieces":3,"fail_after":0})"), "-e",
                                event("not_object.json", "7")});
  EXPECT_EQ(run_.exit_status, 1) << run_.out << run_.err;
  EXPECT_EQ(last_line(run_.out), std::string("local_invoke: FAILED: 5 invocations over ") +
                                     GetParam().transport + ": 2 results, 3 errors");
  const std::vector<std::string> errors = labelled(run_.out, "error");
  ASSERT_EQ(errors.size(), 3u) << run_.out;
  EXPECT_EQ(errors[0],
            R"({"errorMessage":"the source went away after 1 pieces","errorType":"StreamBroken"})");
  EXPECT_EQ(errors[1],
            R"({"errorMessage":"the source went away after 0 pieces","errorType":"StreamBroken"})");
  EXPECT_EQ(errors[2], R"({"errorMessage":"the event is not a JSON object",)"
                       R"("errorType":"InvalidEvent"})");
  const std::vector<std::string> results = labelled(run_.out, "result");
  ASSERT_EQ(results.size(), 2u) << run_.out;
  EXPECT_EQ(results[0], R"(piece 1 of 3\npiece 2 of 3\npiece 3 of 3\n)");

  const std::vector<std::string> pieces = labelled(run_.out, "piece");
  if (rpc()) {
    EXPECT_TRUE(pieces.empty()) << run_.out;
    // Shown with its control bytes escaped, as all the function's text.
    EXPECT_EQ(results[1], R"({"statusCode":200,"headers":{"content-type":)"
                          R"("text/plain"},"cookies":["visited=1; Path=/"]})"
                          R"(\x00\x00\x00\x00\x00\x00\x00\x00piece 1 of 1\n)");
    return;
  }
  // Three paced pieces, one after the head, one before the failure.
  ASSERT_EQ(pieces.size(), 5u) << run_.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pieces[i].ends_with(", 13 bytes: piece " + std::to_string(i + 1) + R"( of 3\n)"))
        << pieces[i];
  }
  // The last paced piece came a pause or more after the first: none waited for the end. The two
  // pauses between them are not all shown, for a busy machine may show the first piece late.
  auto at = [](const std::string& piece) { return std::stod(piece.substr(1)); };
  EXPECT_GE(at(pieces[2]) - at(pieces[0]), 60.0) << run_.out;
  EXPECT_EQ(labelled(run_.out, "head"),
            std::vector<std::string>{R"({"statusCode":200,"headers":{"content-type":)"
                                     R"("text/plain"},"cookies":["visited=1; Path=/"]})"});
  EXPECT_TRUE(pieces[3].ends_with(R"(, 13 bytes: piece 1 of 1\n)")) << pieces[3];
  EXPECT_EQ(results[1], R"(piece 1 of 1\n)");
  EXPECT_TRUE(pieces[4].ends_with(R"(, 13 bytes: piece 1 of 3\n)")) << pieces[4];
  EXPECT_EQ(labelled(run_.out, "stream"),
            (std::vector<std::string>{"39 bytes in 3 pieces",
                                      "13 bytes in 1 pieces, after the head above"}));
}

// The tool stops the function with SIGTERM after the last event: the hook's line comes before
// the summary and the function ends with status 0.
TEST_P(Example, ShutdownHookRunsOnTheFinalSigterm) {
  ProcessResult run_ = run(SHUTDOWN_EXAMPLE_PATH, {"-n", "3"});
  EXPECT_EQ(run_.exit_status, 0) << run_.out << run_.err;
  // The results count up from 1, so one process served all three invocations and kept its state
  // between them.
  EXPECT_EQ(labelled(run_.out, "result"), (std::vector<std::string>{"1", "2", "3"}));
  std::vector<std::string> lines = lines_of(run_.out);
  // Fatal, because the subtractions below would wrap around on a shorter list and index far
  // outside it.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("  log     | ")) << run_.out;
  // The start and the end are checked separately, leaving room for whatever the log line carries
  // in between.
  EXPECT_TRUE(lines[lines.size() - 3].ends_with(" shutting down after 3 invocations")) << run_.out;
  // The position shows the order: the hook's log line is printed before the stop is reported, and
  // the summary comes last.
  EXPECT_EQ(lines[lines.size() - 2],
            "local_invoke: stopped the function with SIGTERM while it waited for the next "
            "invocation (exit status 0)");
  EXPECT_TRUE(lines.back().starts_with("local_invoke: OK: ")) << run_.out;
}

}  // namespace
