// The echo example as the service sees it, run over the Runtime API against a scripted server,
// and as a user runs it, through the local invoke tool over either transport: each event's
// "message" member comes back as the result; an empty event, one that is not JSON or one without
// that member gets an InvalidEvent error report, and the function carries on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/json_nesting.h"
#include "tests/support/last_line.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace {

using test_support::last_line;

using test_support::ProcessOptions;
using test_support::ProcessResult;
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
  boost::json::parse_options options;
  options.max_depth = 2000;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  return ec ? boost::json::value("unparsable: " + text) : v;
}

// `depth` arrays, one inside the other, and the event whose message they are.
std::string nested(int depth) {
  return test_support::nested(depth, "[", "[]", "]");
}
std::string nested_message(int depth) {
  return "{\"message\":" + nested(depth) + "}";
}

// A report's message matches `expected`, or starts with it and goes on when it ends in "*".
bool message_matches(const std::string& text, const std::string& expected) {
  if (!expected.ends_with('*')) return text == expected;
  std::string prefix = expected.substr(0, expected.size() - 1);
  return text.starts_with(prefix) && text.size() > prefix.size();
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
      // As deep as the runtime parses events: 1000 levels, the event's own object among them.
      {"message nested 999 deep", nested_message(999), "response", nested(999), ""},
      {"message nested 1000 deep", nested_message(1000), "error", "", "event is not json: *"},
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
    EXPECT_TRUE(message_matches(text, c.error_message)) << c.name << ": " << text;
  }
}

struct EventFiles {
  EventFiles() {
    char pattern[] = "/tmp/echo_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made ? made : "";
  }
  ~EventFiles() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string write(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir;
};

// What the tool printed for one invocation: its result document or its error report.
struct Shown {
  bool error = false;
  std::string document;
};

std::vector<Shown> outcomes(const std::string& out) {
  std::vector<Shown> shown;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  result  | ")) shown.push_back({false, line.substr(12)});
    if (line.starts_with("  error   | ")) shown.push_back({true, line.substr(12)});
  }
  return shown;
}

struct Mode {
  const char* name;
  std::vector<std::string> flags;
};

void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.name;
}

class ThroughTheLocalTool : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(, ThroughTheLocalTool,
                         testing::Values(Mode{"RuntimeApi", {}}, Mode{"Rpc", {"--rpc"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One run of the tool per row, its events handed in order to one echo process; the exit status
// is 0 only when every event got a result.
TEST_P(ThroughTheLocalTool, EachEventGetsItsEchoOrAReportAndTheExitStatusSaysWhetherAllDid) {
  struct Expected {
    std::string result;         // JSON of the result; empty for an error report
    std::string error_message;  // the report's message, or its prefix with a trailing "*"
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<Expected> expected;
    int exit_status;
  };
  const std::vector<Case> cases = {
      {"messages only",
       {R"({"message":"hi there"})", R"({"id":7,"message":{"a":[1,2.5,null]}})"},
       {{R"("hi there")", ""}, {R"({"a":[1,2.5,null]})", ""}},
       0},
      {"empty event alone", {""}, {{"", "empty event"}}, 1},
      {"not json alone", {"hello"}, {{"", "event is not json: *"}}, 1},
      {"an empty event between messages",
       {R"({"message":1})", "", R"({"message":"after"})"},
       {{"1", ""}, {"", "empty event"}, {R"("after")", ""}},
       1},
      {"a non-json event after a message",
       {R"({"message":true})", "{\"message\":"},
       {{"true", ""}, {"", "event is not json: *"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventFiles files;
    ASSERT_FALSE(files.dir.empty());
    ProcessOptions options;
    options.path = LOCAL_INVOKE_PATH;
    options.args = GetParam().flags;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      options.args.push_back("--event");
      options.args.push_back(files.write("event" + std::to_string(i), c.events[i]));
    }
    options.args.push_back(ECHO_PATH);
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.timeout = std::chrono::seconds(60);
    ProcessResult run = test_support::run_process(options);

    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(last_line(run.out).starts_with(c.exit_status == 0 ? "local_invoke: OK: "
                                                                  : "local_invoke: FAILED: "))
        << run.out;
    // The function lived through every event, errors included.
    EXPECT_EQ(run.out.find("  died    | "), std::string::npos) << run.out;
    std::vector<Shown> shown = outcomes(run.out);
    ASSERT_EQ(shown.size(), c.expected.size()) << run.out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const Expected& want = c.expected[i];
      if (!want.result.empty()) {
        EXPECT_FALSE(shown[i].error) << "event " << i << ": " << shown[i].document;
        EXPECT_EQ(parsed(shown[i].document), parsed(want.result)) << "event " << i;
        continue;
      }
      ASSERT_TRUE(shown[i].error) << "event " << i << ": " << shown[i].document;
      boost::json::value doc = parsed(shown[i].document);
      ASSERT_TRUE(doc.is_object()) << "event " << i << ": " << shown[i].document;
      EXPECT_EQ(doc.at("errorType"), "InvalidEvent") << "event " << i;
      const boost::json::value* message = doc.as_object().if_contains("errorMessage");
      ASSERT_TRUE(message && message->is_string()) << "event " << i << ": " << shown[i].document;
      EXPECT_TRUE(message_matches(std::string(message->as_string()), want.error_message))
          << "event " << i << ": " << shown[i].document;
    }
  }
}

}  // namespace
