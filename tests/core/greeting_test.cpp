// The greeting function as the service sees it, run over the Runtime API against a scripted
// server: one "Hello world!" line per invocation, "null" as each result, and death by SIGPIPE
// when standard output is a broken pipe; and standard output written from many threads at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "function_service/output.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace {

using test_support::Process;
using test_support::ProcessOptions;
using test_support::ScriptedServer;
using test_support::Step;

Step invocation(const std::string& id, const std::string& payload) {
  return Step::Reply(200,
                     {{"Lambda-Runtime-Aws-Request-Id", id},
                      {"Lambda-Runtime-Deadline-Ms", "4102444800000"},
                      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:x:1:function:f"},
                      {"Lambda-Runtime-Trace-Id", "Root=1-2-3"}},
                     payload);
}

ProcessOptions against(const ScriptedServer& server) {
  ProcessOptions options;
  options.env = {{"AWS_LAMBDA_RUNTIME_API", server.address()}};
  return options;
}

TEST(Greeting, OneLineAndNullPerInvocationWhateverThePayload) {
  const std::string payloads[] = {"", "{}", "not json at all", std::string("\x00\xff\x01", 3)};
  ScriptedServer server;
  for (size_t i = 0; i < std::size(payloads); ++i) {
    server.add(invocation("id-" + std::to_string(i), payloads[i]));
    server.add(Step::Reply(202));
  }
  server.add(Step::Reply(500).then_close());  // ends the run
  auto result = Process(against(server)).wait();

  std::string expected_out;
  for (size_t i = 0; i < std::size(payloads); ++i) expected_out += "Hello world!\n";
  EXPECT_EQ(result.out, expected_out);
  EXPECT_EQ(result.exit_status, 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2 * std::size(payloads) + 1);
  for (size_t i = 0; i < std::size(payloads); ++i) {
    const auto& post = requests[2 * i + 1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/2018-06-01/runtime/invocation/id-" + std::to_string(i) + "/response");
    EXPECT_EQ(post.body, "null");
  }
}

// The line is on standard output before the result is reported.
TEST(Greeting, LineIsWrittenBeforeTheResultIsPosted) {
  ScriptedServer server({invocation("a", "{}"), Step::Reply(202).held()});
  Process process(against(server));
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(process.read_stdout_now(), "Hello world!\n");
  server.release();
}

// A standard stream the process was started without only loses what is written to it; the
// greeting must not end up on the connection to the service, which would take the free number.
TEST(Greeting, ClosedStandardStreamsAreIgnoredAndTheResultIsStillNull) {
  for (const char* closing : {"exec 1>&-", "exec 0<&- 1>&- 2>&-"}) {
    ScriptedServer server({invocation("a", "{}"), Step::Reply(202), invocation("b", ""),
                           Step::Reply(202), Step::Reply(500).then_close()});
    ProcessOptions options = against(server);
    options.path = "/bin/sh";
    options.args = {"-c", std::string(closing) + "; exec \"$BOOTSTRAP\""};
    options.env["BOOTSTRAP"] = BOOTSTRAP_PATH;
    auto result = Process(options).wait();
    EXPECT_EQ(result.exit_status, 1) << closing;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u) << closing;
    for (size_t i : {1u, 3u}) {
      EXPECT_EQ(requests[i].method, "POST") << closing;
      EXPECT_TRUE(requests[i].target.ends_with("/response")) << closing;
      EXPECT_EQ(requests[i].body, "null") << closing;
    }
  }
}

TEST(Greeting, BrokenStandardOutputKillsByBrokenPipeSignalWithoutReporting) {
  for (bool ignored : {false, true}) {
    ScriptedServer server({invocation("a", "{}"), Step::Reply(202)});
    ProcessOptions options = against(server);
    options.stdout_broken = true;
    options.ignore_sigpipe = ignored;
    auto result = Process(options).wait();
    EXPECT_EQ(result.signal, SIGPIPE) << "started with SIGPIPE ignored: " << ignored;
    EXPECT_EQ(result.err, "") << "no log line";
    EXPECT_EQ(server.request_count(), 1u) << "nothing posted";
  }
}

// Lines written at once by many threads each arrive whole, and a write far larger than the
// pipe arrives complete.
TEST(Greeting, StandardOutputFromManyThreadsArrivesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  constexpr std::size_t kLarge = 1 << 20;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        function_service::write_stdout("line " + std::to_string(t) + " " + std::to_string(i) +
                                       "\n");
      }
      if (t == 0) function_service::write_stdout(std::string(kLarge, 'L'));
    });
  }
  for (std::thread& w : writers) w.join();
  ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin(), got.end(), 'L')), kLarge);
  got.erase(std::remove(got.begin(), got.end(), 'L'), got.end());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(t) + " " + std::to_string(i) + "\n";
      EXPECT_NE(got.find(line), std::string::npos) << line;
    }
  }
}

}  // namespace
