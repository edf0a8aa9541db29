// A service that answers a streamed response before its end: the writes fail from then on, the
// loop ends with the answer's status, and a 500 ends the process at once, however long the
// handler would have gone on. Run as a function (STREAM_ANSWERS_TEST_FUNCTION set) this
// program plays the function that streams for ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "function_service/handler.h"
#include "function_service/response_writer.h"
#include "function_service/start.h"
#include "runtime_api/transport.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_server.h"

namespace {

using function_service::Context;
using function_service::ResponseWriter;
using test_support::ScriptedServer;
using test_support::Step;

const char kFixtureVariable[] = "STREAM_ANSWERS_TEST_FUNCTION";
const std::string kApi = "/2018-06-01/runtime/invocation/";
const std::string kResult =
    "unexpected error occurred when sending the function functionResponse to the API: ";

Step invocation(const std::string& id) {
  return Step::Reply(
      200, {{"Lambda-Runtime-Aws-Request-Id", id}, {"Lambda-Runtime-Deadline-Ms", "4102444800000"}},
      "{}");
}

// The message of the last log line ("YYYY/MM/DD HH:MM:SS message").
std::string last_message(const std::string& err) {
  std::string trimmed = err.substr(0, err.find_last_not_of('\n') + 1);
  std::string line = trimmed.substr(trimmed.rfind('\n') + 1);
  return line.size() > 20 ? line.substr(20) : "<not a log line: " + err + ">";
}

// Past the head and the first chunk: the answer comes in the middle of the stream.
constexpr std::size_t kAnswerAfter = 400;

TEST(EarlyAnswer, LaterWritesFailAndTheLoopEndsWithTheStatus) {
  struct Case {
    const char* name;
    std::string answer;
    std::string message;  // after kResult and "failed to POST to <url>: "
  };
  const std::vector<Case> cases = {
      {"413, closing", test_support::reply(413, {{"Connection", "close"}}, "too large"),
       "got unexpected status code: 413"},
      {"400, kept open", test_support::reply(400, {}, "bad"), "got unexpected status code: 400"},
      {"202 before the end", test_support::reply(202), "answered 202 before the request was over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({invocation("e-1"), Step::ReplyEarly(kAnswerAfter, c.answer)});
    int accepted_after_answer = 0;
    bool failed = false;
    auto handler = function_service::make_handler([&](std::string_view, ResponseWriter& out) {
      out.write(std::string(kAnswerAfter, 'a'));
      out.flush();
      ASSERT_TRUE(server.wait_for_requests(2)) << "answered";
      // Bounded only so that a fault fails the test rather than hanging it.
      for (int i = 0; i < 100000 && !failed; ++i) {
        failed = !out.write("more") || !out.flush();
        if (!failed) ++accepted_after_answer;
      }
      EXPECT_FALSE(out.ok());
    });
    static const Context base;
    const function_service::Status stopped =
        function_service::start_api_transport(base, server.address(), handler);
    EXPECT_TRUE(failed) << "writes go on after the answer";
    EXPECT_EQ(stopped.message(), kResult + "failed to POST to " +
                                     server.url(kApi + "e-1/response") + ": " + c.message);
    EXPECT_EQ(server.request_count(), 2u) << "no poll after it";
  }
}

TEST(EarlyAnswer, A500EndsTheProcessAtOnce) {
  ScriptedServer server(
      {invocation("e-1"), Step::ReplyEarly(kAnswerAfter, test_support::reply(500))});
  test_support::ProcessOptions options;
  options.path = test_support::self_path();
  options.env = {{kFixtureVariable, "1"}, {"AWS_LAMBDA_RUNTIME_API", server.address()}};
  const test_support::ProcessResult run = test_support::run_process(options);
  EXPECT_FALSE(run.timed_out) << "the handler never returns by itself";
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_message(run.err), kResult + "failed to POST to " +
                                       server.url(kApi + "e-1/response") +
                                       ": got unexpected status code: 500");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFixtureVariable) != nullptr) {
    function_service::start([](std::string_view, ResponseWriter& out) {
      for (;;) {
        out.write(std::string(kAnswerAfter, 'a'));
        out.flush();
      }
    });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
