// The echo example as the service sees it, run over the Runtime API against a scripted server:
// each event's "message" member comes back as the result; an empty event, one that is not JSON
// or one without that member gets an InvalidEvent error report, and the function carries on.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace {

using test_support::ProcessOptions;
using test_support::ScriptedServer;
using test_support::Step;

const std::string kApi = "/2018-06-01/runtime/invocation/";

Step invocation(const std::string& id, const std::string& payload) {
  return Step::Reply(200,
                     {{"Lambda-Runtime-Aws-Request-Id", id},
                      {"Lambda-Runtime-Deadline-Ms", "4102444800000"},
                      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:x:1:function:echo"},
                      {"Lambda-Runtime-Trace-Id", "Root=1-2-3"}},
                     payload);
}

boost::json::value parsed(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value("unparsable: " + text) : v;
}

TEST(Echo, AnswersEachEventWithItsMessageOrAnInvalidEventReport) {
  struct Case {
    const char* name;
    std::string event;
    const char* outcome;        // "response" or "error"
    std::string result;         // JSON of the response
    std::string error_message;  // the report's message, or its prefix with a trailing "*"
  };
  const std::vector<Case> cases = {
      {"text message", R"({"message":"hi there"})", "response", R"("hi there")", ""},
      {"structured message, other members ignored", R"({"n":1,"message":{"a":[1,2.5,null]}})",
       "response", R"({"a":[1,2.5,null]})", ""},
      {"null message", R"({"message":null})", "response", "null", ""},
      {"unicode message", "{\"message\":\"\\u00e9t\\u00e9 \xe2\x98\x80\"}", "response",
       "\"\xc3\xa9t\xc3\xa9 \xe2\x98\x80\"", ""},
      {"empty event", "", "error", "", "empty event"},
      {"not json", "hello", "error", "", "event is not json: *"},
      {"truncated json", R"({"message":"hi")", "error", "", "event is not json: *"},
      {"no message member", R"({"msg":"hi"})", "error", "", "event has no message member"},
      {"array event", R"(["message"])", "error", "", "event has no message member"},
      {"text event", R"("message")", "error", "", "event has no message member"},
  };
  ScriptedServer server;
  for (size_t i = 0; i < cases.size(); ++i) {
    server.add(invocation("id-" + std::to_string(i), cases[i].event));
    server.add(Step::Reply(202));
  }
  server.add(Step::Reply(500).then_close());  // ends the run

  ProcessOptions options;
  options.path = ECHO_PATH;
  options.env = {{"AWS_LAMBDA_RUNTIME_API", server.address()}};
  auto run = test_support::run_process(options);
  EXPECT_EQ(run.exit_status, 1) << run.err;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2 * cases.size() + 1) << run.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& post = requests[2 * i + 1];
    EXPECT_EQ(post.target, kApi + "id-" + std::to_string(i) + "/" + c.outcome) << c.name;
    if (std::string(c.outcome) == "response") {
      EXPECT_EQ(parsed(post.body), parsed(c.result)) << c.name << ": " << post.body;
      continue;
    }
    boost::json::value doc = parsed(post.body);
    ASSERT_TRUE(doc.is_object()) << c.name << ": " << post.body;
    EXPECT_EQ(doc.at("errorType"), "InvalidEvent") << c.name;
    const boost::json::value* message = doc.as_object().if_contains("errorMessage");
    ASSERT_TRUE(message && message->is_string()) << c.name << ": " << post.body;
    std::string text(message->as_string());
    if (c.error_message.ends_with('*')) {
      std::string prefix = c.error_message.substr(0, c.error_message.size() - 1);
      EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size())
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error_message) << c.name;
    }
  }
}

}  // namespace
