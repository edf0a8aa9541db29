// The greeting function as the service sees it, run over the Runtime API against a scripted
// server: one "Hello world!" line per invocation, "null" as each result, and death by SIGPIPE
// when standard output is a broken pipe; and standard output written from many threads at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "function_service/log.h"
#include "function_service/output.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/stream_capture.h"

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

// What each write_stdout call writes arrives whole, whatever the stream: lines from many
// threads, and writes far larger than any kernel buffer, with none landing inside another;
// also when standard error is the same pipe and log lines are written meanwhile.
TEST(Greeting, StandardOutputFromManyThreadsArrivesWhole) {
  using test_support::StreamKind;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  constexpr std::size_t kLarge = 1 << 20;
  struct Case {
    StreamKind kind;
    bool with_stderr;
  } cases[] = {{StreamKind::kPipe, false},
               {StreamKind::kSocket, false},
               {StreamKind::kFile, false},
               {StreamKind::kPipe, true}};
  for (const Case& c : cases) {
    const std::string row = std::string(test_support::kind_name(c.kind)) +
                            (c.with_stderr ? ", standard error too" : "");
    std::string got;
    {
      test_support::StreamCapture capture =
          c.with_stderr ? test_support::StreamCapture({STDOUT_FILENO, STDERR_FILENO}, c.kind)
                        : test_support::StreamCapture({STDOUT_FILENO}, c.kind);
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &c] {
          for (int i = 0; i < kLines; ++i) {
            const std::string line = "line " + std::to_string(t) + " " + std::to_string(i);
            if (c.with_stderr && i % 2 == 1) {
              function_service::log_line(line);
            } else {
              function_service::write_stdout(line + "\n");
            }
            // The large writes go out while the lines do.
            if (t < 2 && i == kLines / 4) {
              function_service::write_stdout(std::string(kLarge, t == 0 ? 'L' : 'M'));
            }
          }
        });
      }
      for (std::thread& w : writers) w.join();
      got = capture.text();
    }
    bool large_whole = true;
    for (char large : {'L', 'M'}) {
      const std::size_t first = got.find(large);
      large_whole = large_whole && first != std::string::npos &&
                    got.find_first_not_of(large, first) == first + kLarge &&
                    got.find(large, first + kLarge) == std::string::npos;
      if (!large_whole) break;
      got.erase(first, kLarge);
    }
    EXPECT_TRUE(large_whole) << row << ": something landed inside a large write";
    if (!large_whole) continue;
    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) {
      // A log line's date and time go; the rest must be the line as written.
      if (!line.starts_with("line ") && line.size() > 20) line.erase(0, 20);
      lines.push_back(line);
    }
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) {
        expected.push_back("line " + std::to_string(t) + " " + std::to_string(i));
      }
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(lines == expected) << row << ": " << lines.size() << " lines, some broken";
  }
}

}  // namespace
