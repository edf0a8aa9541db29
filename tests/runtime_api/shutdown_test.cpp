// SIGTERM while invocations run, against a scripted Runtime API and over the legacy RPC
// interface: what is running is finished and reported before the hooks run and the process
// exits; what cannot finish is logged as cut short; hooks are bounded together. Run as a
// function (SHUTDOWN_TEST_HANDLER set) this program plays the function.
#include "core/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function_service/handler.h"
#include "function_service/output.h"
#include "function_service/response_writer.h"
#include "function_service/shutdown.h"
#include "function_service/start.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_server.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using function_service::ResponseWriter;
using function_service::Result;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::ScriptedServer;
using test_support::Step;

// Its presence, whatever its value, makes main play the function instead of running the tests;
// function_options sets it on the child process.
const char kHandlerVariable[] = "SHUTDOWN_TEST_HANDLER";
const char kHooksVariable[] = "SHUTDOWN_TEST_HOOKS";
const std::string kApi = "/2018-06-01/runtime/invocation/";

// Gives the wall-clock time in milliseconds since the epoch, as decimal text. The time runs from
// this call, so with 300 ms the child's startup already uses part of it.
std::string deadline_in(std::chrono::milliseconds from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// Scripts the answer to the function's poll for work. The id comes back in the path of the report,
// so "t-1" is reported to kApi + "t-1/response".
Step invocation(const std::string& id, const std::string& deadline_ms) {
  return Step::Reply(200,
                     {{"Lambda-Runtime-Aws-Request-Id", id},
                      {"Lambda-Runtime-Deadline-Ms", deadline_ms},
                      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:x:1:function:f"}},
                     "{}");
}

// Starts this same executable as the function. The handler and hooks arguments win over entries of
// the same name in env, and an empty hooks string registers no hook.
ProcessOptions function_options(const std::string& handler, const std::string& hooks,
                                std::map<std::string, std::string> env) {
  ProcessOptions options;
  options.path = test_support::self_path();
  options.env = std::move(env);
  options.env[kHandlerVariable] = handler;
  options.env[kHooksVariable] = hooks;
  return options;
}

// Call this before sending SIGTERM: the handler prints the line from inside the invocation, so a
// signal sent after it finds the invocation running rather than the process still starting up.
bool started(test_support::Process& function) {
  return test_support::eventually(
      [&] { return function.read_stdout_now().find("started\n") != std::string::npos; });
}

struct Case {
  const char* name;
  std::string handler;  // the fixture's handler, below
  std::string hooks;    // the fixture's hooks, below
  // Counted from the start of the test; deadline_in turns it into an absolute time when the server
  // is scripted.
  std::chrono::milliseconds deadline;
  std::string posted;                    // the body of the report, empty when none is expected
  std::vector<std::string> chunks;       // of a streamed report
  int exit_status;                       // -1: ended by SIGTERM
  std::string out = "";                  // standard output after "started\n"
  std::vector<std::string> logged = {};  // in the log, in this order
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SigtermDuringAnInvocation : public testing::TestWithParam<Case> {};

TEST_P(SigtermDuringAnInvocation, FinishesReportsThenEnds) {
  const Case& c = GetParam();
  ScriptedServer server({invocation("t-1", deadline_in(c.deadline)), Step::Reply(202)});
  test_support::Process function(
      function_options(c.handler, c.hooks, {{"AWS_LAMBDA_RUNTIME_API", server.address()}}));
  ASSERT_TRUE(started(function));
  ::kill(function.pid(), SIGTERM);
  ProcessResult run = function.wait();
  // With a hook registered, or an invocation cut short, the process exits with a status. With
  // neither, the signal itself ends it, so the signal is checked and not the status.
  if (c.exit_status >= 0) {
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
  } else {
    EXPECT_EQ(run.signal, SIGTERM) << run.err;
  }
  EXPECT_EQ(run.out, "started\n" + c.out);
  // Each search starts where the last line was found, which enforces the order. It starts at the
  // match, not past it, which is enough because the expected lines differ. After a miss the
  // position is npos, so the lines that follow fail too.
  std::size_t at = 0;
  for (const std::string& line : c.logged) {
    at = run.err.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in:\n" << run.err;
  }
  // An invocation cut short sends no report, so the server has seen only the poll that fetched it.
  if (c.posted.empty() && c.chunks.empty()) {
    EXPECT_EQ(server.request_count(), 1u) << "nothing reported";
    return;
  }
  // Request 0 is the poll and request 1 the report. A third would mean the function asked for more
  // work after SIGTERM.
  ASSERT_EQ(server.request_count(), 2u) << "reported, and no poll after it";
  const test_support::RecordedRequest post = server.request(1);
  EXPECT_EQ(post.target, kApi + "t-1/response");
  EXPECT_TRUE(post.complete) << post.raw;
  if (c.chunks.empty()) {
    EXPECT_EQ(post.body, c.posted);
  } else {
    // "a" was flushed before the signal and "b" written after it, so two separate chunks show that
    // the stream went on through the shutdown.
    EXPECT_EQ(post.chunks, c.chunks);
  }
}

// Far enough off that the handler's return, not the deadline, ends the wait.
const auto kFar = std::chrono::hours(1);

// The prefix is empty, so a test is known by its case name alone. GoogleTest needs those names to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    , SigtermDuringAnInvocation,
    testing::Values(
        Case{"AResultIsPostedThenTheHookRuns", "finish", "one", kFar, "\"done\"", {}, 0, "hook\n"},
        Case{"WithoutAHookTheSignalEndsItOnceReported", "finish", "", kFar, "\"done\"", {}, -1},
        Case{"AStreamGetsItsRestAndItsLastChunk",
             "stream",
             "one",
             kFar,
             "",
             {"a", "b"},
             0,
             "hook\n"},
        Case{"OneNotDoneByItsDeadlineIsCutShort",
             "forever",
             "one",
             std::chrono::milliseconds(300),
             "",
             {},
             1,
             "hook\n",
             {"invocation t-1 cut short by shutdown"}},
        Case{"AThrowingHookIsLoggedAndTheOthersRun",
             "finish",
             "throwing",
             kFar,
             "\"done\"",
             {},
             0,
             "first\n",
             {"shutdown hook failed\n", "shutdown hook failed: std text\n"}},
        Case{"ABlockingHookIsLeftAtTheBound",
             "finish",
             "blocking",
             kFar,
             "\"done\"",
             {},
             0,
             "",
             {"shutdown hook 2 of 2 still running after 1500 ms; exiting without it"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Shutdown sees every invocation counted as running, wherever it is held.
TEST(SigtermBesideAnInvocation, EveryOneRunningIsWaitedForAndCutShort) {
  ScriptedServer server(
      {invocation("t-1", deadline_in(std::chrono::milliseconds(300))), Step::Reply(202)});
  test_support::Process function(
      function_options("held", "", {{"AWS_LAMBDA_RUNTIME_API", server.address()}}));
  ASSERT_TRUE(started(function));
  ::kill(function.pid(), SIGTERM);
  ProcessResult run = function.wait();
  // No hook is registered here, yet the process exits with 1 instead of dying by the signal,
  // because invocations were cut short.
  EXPECT_EQ(run.exit_status, 1) << run.err;
  // Each id is looked for from the start of the log, so the order of the three lines does not
  // matter.
  for (const char* id : {"t-1", "t-nested", "t-other"}) {
    EXPECT_NE(run.err.find("invocation " + std::string(id) + " cut short by shutdown"),
              std::string::npos)
        << id << " in:\n"
        << run.err;
  }
}

// Over the legacy RPC interface the call running gets its reply; one that comes later is
// refused while the hooks still run.
TEST(SigtermOverRpc, TheRunningCallIsAnsweredAndALaterOneRefused) {
  const int port = local_invoke::free_port();
  test_support::Process function(
      function_options("finish", "blocking", {{"_LAMBDA_SERVER_PORT", std::to_string(port)}}));
  std::unique_ptr<local_invoke::RpcClient> client = local_invoke::RpcClient::connect(port);
  ASSERT_NE(client, nullptr);
  function_service::InvocationRequest request;
  request.payload = "{}";
  request.request_id = "r-1";
  // The deadline must not pass during the test, or the running call could be cut short instead of
  // answered.
  request.deadline.seconds = 4102444800;
  ASSERT_TRUE(client->send_invoke(1, request));
  ASSERT_TRUE(started(function));
  ::kill(function.pid(), SIGTERM);
  // The handler returns only once it sees SIGTERM, so this first reply was produced during the
  // shutdown.
  local_invoke::RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.error, "");
  EXPECT_EQ(reply.response.payload, "\"done\"");
  // Sent only after the first reply, when no call is running. The blocking hook keeps the process
  // alive long enough to refuse it.
  request.request_id = "r-2";
  ASSERT_TRUE(client->send_invoke(2, request));
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.seq, 2u);
  EXPECT_EQ(reply.header.error, "rpc: the function is shutting down");
  ProcessResult run = function.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // A second "started" would mean the refused call reached the handler, and "starved" that the
  // earlier-registered hook ran despite the blocked one.
  EXPECT_EQ(run.out, "started\n");
}

// A function that took SIGTERM for itself before starting keeps it.
TEST(SigtermHandledByTheFunction, IsLeftToIt) {
  // The held reply keeps the poll unanswered, so no invocation is running when the signal arrives.
  ScriptedServer server({Step::Reply(500).held()});
  test_support::Process function(
      function_options("own-handler", "", {{"AWS_LAMBDA_RUNTIME_API", server.address()}}));
  // play_function installs own_handler before it calls start, so once a poll is seen the handler
  // is in place.
  ASSERT_TRUE(server.wait_for_requests(1)) << "the function polls, idle";
  ::kill(function.pid(), SIGTERM);
  EXPECT_TRUE(test_support::eventually(
      [&] { return function.read_stdout_now().find("own handler\n") != std::string::npos; }));
  server.release();
  // own_handler returns without exiting, so SIGTERM does not end the function and the test has to.
  function.kill();
}

// Uses write because it is async-signal-safe, unlike stdio. The size leaves out the terminating
// null, and the cast discards the result.
void own_handler(int) {
  constexpr char kLine[] = "own handler\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
}

// The fixture's handlers; each says "started" once it runs, then waits for SIGTERM.
void await_sigterm() {
  while (!function_service::shutdown_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Hooks and the signal handler are set up before start, since control is not expected back from
// it. A handler name not matched by a branch, such as "finish", reaches the last start and returns
// "done" after SIGTERM.
[[noreturn]] void play_function(std::string_view handler, std::string_view hooks) {
  if (hooks == "one") {
    function_service::on_shutdown([] { function_service::write_stdout("hook\n"); });
  } else if (hooks == "throwing") {
    // Hooks run in reverse order of registration: the 42 is thrown first, then the runtime_error,
    // and "first" is printed last, which shows that neither throw stops the rest.
    function_service::on_shutdown([] { function_service::write_stdout("first\n"); });
    function_service::on_shutdown([] { throw std::runtime_error("std text"); });
    // Not a std::exception, so it has no text to log and gives the bare "shutdown hook failed"
    // line.
    function_service::on_shutdown([] { throw 42; });
  } else if (hooks == "blocking") {
    // Registered first, so due to run last. The hook below never returns and uses up the shared
    // time, so this line must not appear in the output.
    function_service::on_shutdown([] { function_service::write_stdout("starved\n"); });
    function_service::on_shutdown([] {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  }
  if (handler == "own-handler") {
    ::signal(SIGTERM, own_handler);
    function_service::start([] {});
  }
  if (handler == "stream") {
    function_service::start([](std::string_view, ResponseWriter& out) {
      out.write("a");
      // Sends "a" before "started" is printed, so the stream is already open when the test sends
      // the signal.
      out.flush();
      function_service::write_stdout("started\n");
      await_sigterm();
      out.write("b");
    });
  }
  if (handler == "held") {
    // Two more invocations counted: one on the handler's thread beside the one the transport
    // holds there, one on a thread of its own; none of the three ends.
    function_service::start([]() -> Result {
      const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(300);
      // Detached because the thread never ends; destroying a joinable std::thread would terminate
      // the process. The deadline is captured by value, so the thread does not depend on the
      // handler's stack.
      std::thread([deadline] {
        const function_service::RunningInvocation other("t-other", deadline);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      }).detach();
      // The object must stay in scope to count as running, and the endless loop below keeps it
      // there.
      const function_service::RunningInvocation nested("t-nested", deadline);
      function_service::write_stdout("started\n");
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  }
  // When true, the handler goes on sleeping after it has seen SIGTERM, so only its deadline ends
  // the wait.
  const bool forever = handler == "forever";
  function_service::start([forever]() -> Result {
    function_service::write_stdout("started\n");
    await_sigterm();
    while (forever) std::this_thread::sleep_for(std::chrono::seconds(1));
    return "done";
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so the child never runs the tests and so never starts
  // children of its own.
  if (const char* handler = std::getenv(kHandlerVariable); handler != nullptr) {
    const char* hooks = std::getenv(kHooksVariable);
    play_function(handler, hooks != nullptr ? hooks : "");
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
