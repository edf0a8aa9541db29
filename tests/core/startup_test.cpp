// Start-up as the real executable does it: the transport table and what happens without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "function_service/start.h"
#include "rpc/transport.h"
#include "runtime_api/transport.h"
#include "start/transports.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace {

using test_support::ProcessOptions;
using test_support::run_process;

const std::regex kNotDefined(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} expected AWS Lambda environment variables )"
    R"(\[_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API\] are not defined\n)");

// A swapped start function would send each variable's value to the other transport.
TEST(Transports, EachVariableStartsItsOwnTransportInOrder) {
  auto rows = function_service::transports();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0].variable, "_LAMBDA_SERVER_PORT");
  EXPECT_EQ(rows[0].start, &function_service::start_rpc_transport);
  EXPECT_STREQ(rows[1].variable, "AWS_LAMBDA_RUNTIME_API");
  EXPECT_EQ(rows[1].start, &function_service::start_api_transport);
}

// The shipped executable is one file that needs no shared libraries.
TEST(Startup, ReleaseExecutableIsStaticallyLinked) {
  if (!BOOTSTRAP_STATIC) GTEST_SKIP() << "sanitizer builds link dynamically";
  ProcessOptions options;
  options.path = "/usr/bin/file";
  options.args = {"-b", BOOTSTRAP_PATH};
  auto result = run_process(options);
  EXPECT_NE(result.out.find("statically linked"), std::string::npos) << result.out;
}

// Nothing in it sets up the standard C++ streams and their locale, work that would run at every
// start before the first connect. The unstripped copy beside it still has its symbol names.
TEST(Startup, ReleaseExecutableSetsUpNoStreams) {
  if (!BOOTSTRAP_STATIC) GTEST_SKIP() << "sanitizer builds link dynamically";
  ProcessOptions options;
  options.path = "/usr/bin/nm";
  options.args = {"-C", BOOTSTRAP_PATH ".debug"};
  auto result = run_process(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("start"), std::string::npos);
  EXPECT_EQ(result.out.find("std::ios_base::Init::Init()"), std::string::npos);
}

TEST(Startup, WithoutTransportVariablesLogsOneLineAndExits1) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"neither set", {}},
      {"both empty", {{"_LAMBDA_SERVER_PORT", ""}, {"AWS_LAMBDA_RUNTIME_API", ""}}},
      {"other variables only", {{"LAMBDA_SERVER_PORT", "1"}, {"AWS_LAMBDA_RUNTIME", "x"}}},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.env = c.env;
    auto result = run_process(options);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(result.err, kNotDefined)) << c.name << ": " << result.err;
  }
}

// An empty variable counts as unset, so the next row's transport is the one started.
TEST(Startup, EmptyServerPortFallsThroughToTheRuntimeApi) {
  test_support::ScriptedServer server({test_support::Step::Reply(500).then_close()});
  ProcessOptions options;
  options.env = {{"_LAMBDA_SERVER_PORT", ""}, {"AWS_LAMBDA_RUNTIME_API", server.address()}};
  auto result = run_process(options);
  EXPECT_EQ(result.exit_status, 1);
  ASSERT_EQ(server.request_count(), 1u) << result.err;
  EXPECT_EQ(server.requests()[0].target, "/2018-06-01/runtime/invocation/next");
}

// A log line that meets a closed standard error kills the process by SIGPIPE, even when the
// process was started with SIGPIPE ignored; it does not exit with status 1.
TEST(Startup, BrokenStandardErrorEndsByBrokenPipeSignal) {
  for (bool ignored : {false, true}) {
    ProcessOptions options;
    options.stderr_broken = true;
    options.ignore_sigpipe = ignored;
    auto result = run_process(options);
    EXPECT_EQ(result.signal, SIGPIPE) << "started with SIGPIPE ignored: " << ignored;
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out, "");
  }
}

// A closed (not broken) standard error loses the line but still exits with status 1.
TEST(Startup, ClosedStandardErrorStillExits1) {
  ProcessOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", "exec 2>&-; exec \"$BOOTSTRAP\""};
  options.env = {{"BOOTSTRAP", BOOTSTRAP_PATH}};
  auto result = run_process(options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
}

}  // namespace
