// The local invoke tool as an Invoke API endpoint (--serve), with real clients: the AWS CLI
// (Debian's awscli, /usr/bin/aws) and curl. The functions are the greeting, the echo example and
// this test program run as a function (LOCAL_INVOKE_SERVE_TEST_FUNCTION set).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"
#include "tests/support/last_line.h"
#include "tests/support/output_text.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using test_support::count;
using test_support::files_in;
using test_support::invoke_path;
using test_support::last_line;
using test_support::parsed;

using function_service::Context;
using function_service::HandlerError;
using function_service::Result;
using test_support::ProcessOptions;
using test_support::ProcessResult;

// Only the presence of this variable counts: main checks it for null and never reads its value.
// with_fixture puts it in the environment handed to the tool, not in the test process's own, so
// running this program by hand still runs the tests.
const char kFixtureVariable[] = "LOCAL_INVOKE_SERVE_TEST_FUNCTION";

// The test function: the event names what it does.
Result fixture_handler(const Context& ctx, std::string_view payload) {
  // The first string comes back as errorMessage and the second as errorType; the "handler error"
  // case compares the whole reply.
  if (payload == "\"fail\"") return HandlerError{"it went wrong", "Failure"};
  if (payload == "\"sleep\"") {
    // A test that must know the call is under way names a file to leave behind.
    if (const char* mark = std::getenv("SLEEP_MARK")) std::ofstream(mark) << "asleep";
    // An hour outlasts the deadlines the tests set (60 seconds at most), so the call ends by the
    // tool's timeout or by a stop, not by a result.
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (payload == "\"exit\"") {
    function_service::log_line("giving up on this one");
    // _exit runs no exit handlers and flushes no stdio buffers, so the log line has to be out
    // before this point; the test looks for it in the tool's output. Status 3 comes back in the
    // reply as "exit status 3".
    _exit(3);
  }
  // Waits until four invocations at once have come, each on an instance of its own.
  if (payload == "\"gather\"") {
    // GATHER_DIR must be set by the test that sends this event, since a std::string cannot be
    // built from a null pointer. The same holds for "hold" below.
    const std::string dir = std::getenv("GATHER_DIR");
    // The file is named by process ID, so one instance called twice would rewrite its own file and
    // not raise the count. Four files therefore mean four processes.
    std::ofstream(dir + "/" + std::to_string(getpid())) << "here";
    // 2000 waits of 10 ms are about 20 seconds, less than the 30-second --timeout of the test that
    // uses this. If the others stay away, the reply is the "Alone" error below and not a less
    // telling timeout.
    for (int i = 0; i < 2000 && files_in(dir) < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (files_in(dir) < 4) return HandlerError{"the others never came", "Alone"};
    // The process ID is the result, so the test can tell the instances apart by comparing the
    // reply bodies.
    return boost::json::value(getpid());
  }
  // Holds its instance until the test lets go.
  if (payload == "\"hold\"") {
    // This wait has no limit of its own: it ends when the test writes the release file or when the
    // tool's --timeout runs out. An invocation that starts after the file exists returns at once,
    // which lets a queued one finish too.
    const std::string release = std::string(std::getenv("GATHER_DIR")) + "/release";
    while (!std::filesystem::exists(release)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return boost::json::value("held");
  }
  if (payload == "\"context\"") {
    const function_service::FunctionContext* facts = ctx.function_context();
    // What is measured is the time left when the handler runs, so it is a little less than the
    // --timeout given to the tool. The dereference needs a context that carries a deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() -
                                                                      Context::Clock::now());
    // The trace ID is read from the environment and may be missing, in which case the null must
    // not reach the JSON value below.
    const char* trace = std::getenv("_X_AMZN_TRACE_ID");
    return boost::json::value{{"request_id", facts->request_id},
                              {"arn", facts->invoked_function_arn},
                              {"app_title", facts->client_context.client.app_title},
                              {"trace", trace ? trace : ""},
                              {"function_name", std::getenv("AWS_LAMBDA_FUNCTION_NAME")},
                              {"deadline_in_ms", left.count()}};
  }
  // The two quotes added when the string is serialized bring the result to exactly 6291556 bytes,
  // the largest one the tests expect to pass.
  if (payload == "\"bound\"") return boost::json::value(std::string(6291556 - 2, 'x'));
  // An event too large to echo within the result's bound is answered with its size.
  if (payload.size() > 4096) return boost::json::value(payload.size());
  std::fputs("echoing\n", stdout);
  // With stdout on a pipe, stdio buffers whole blocks, so without the flush the line could stay in
  // this process after the reply has gone. ServeStop expects to find it among the output of its
  // invocation.
  std::fflush(stdout);
  // The payload goes in as a string and not as parsed JSON, so the event 2 comes back as
  // {"echo":"2"}.
  return boost::json::value{{"echo", payload}};
}

using test_support::self_path;

struct Scratch : test_support::Scratch {
  Scratch() : test_support::Scratch("local_invoke_serve_test") {}
};

using HttpReply = test_support::CurlReply;

// One request with curl; `headers` as "Name: value".
HttpReply curl(const std::string& url, const std::string& method, const std::string& body_file,
               const std::vector<std::string>& headers = {}) {
  std::vector<std::string> args = {"-X", method};
  // The body goes through a file because the largest ones here, about 6 MB, would not fit in a
  // command-line argument. --data-binary sends the bytes as they are, where plain --data would
  // strip newlines.
  if (!body_file.empty()) args.insert(args.end(), {"--data-binary", "@" + body_file});
  // A "Transfer-Encoding: chunked" header given this way makes curl send the body in chunks,
  // without a Content-Length. The cases at the size bound use that.
  for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
  return test_support::curl(args, url);
}

// The tool serving until stop(); this program, when named, is the test function.
struct Served : test_support::Served {
  explicit Served(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  int port = 0)
      : test_support::Served(std::move(args), with_fixture(std::move(env)), port) {}

  // Static because it runs while the base class's arguments are being built, before there is an
  // object. emplace leaves an entry the caller has already set untouched.
  static std::map<std::string, std::string> with_fixture(std::map<std::string, std::string> env) {
    env.emplace(kFixtureVariable, "invoke");
    return env;
  }
};

// The AWS CLI as a user runs it against the endpoint: dummy credentials and region, no
// configuration of the user's, nothing beyond loopback.
ProcessResult aws(const Scratch& home, std::vector<std::string> args) {
  ProcessOptions options;
  options.path = "/usr/bin/aws";
  options.args = std::move(args);
  // HOME is the scratch folder, so the CLI finds no ~/.aws of the user's. The metadata switch
  // keeps it from asking the EC2 instance metadata service for credentials.
  options.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", home.dir},
                 {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                 {"AWS_SECRET_ACCESS_KEY", "secret"},
                 {"AWS_DEFAULT_REGION", "us-east-1"},
                 {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"AWS_PAGER", ""}};
  options.timeout = std::chrono::seconds(60);
  return test_support::run_process(options);
}

// Two endpoints, one per function, serve all the cases in turn. A case's arguments are put between
// the common start of the command and the output file, then the exit status, the printed JSON, the
// written file and the log tail are checked. The totals at the end depend on the table, so adding
// a greeting case changes them.
TEST(ServeWithTheAwsCli, InvokesAsAgainstTheService) {
  Scratch scratch;
  // A leading * in out_json asks for a piece of the written file instead of its whole text. The
  // members in shown are the ones compared; others in the CLI's output are ignored.
  struct Case {
    const char* name;
    const char* function;  // "greeting" or "echo"
    std::vector<std::string> args;
    int exit_status;
    std::map<std::string, boost::json::value> shown;  // members of the CLI's output
    std::string out_json;                             // the file written; "" when none
    std::string log_piece;                            // in the decoded LogResult
    std::string err;                                  // the CLI's standard error
  };
  // Version 2 of the CLI reads --payload as base64 unless raw-in-base64-out is given, hence that
  // option wherever a payload is written as plain JSON. Status 254 is the CLI's exit code for an
  // error returned by the service.
  const std::vector<Case> cases = {
      {"plain",
       "greeting",
       {"--function-name", "function", "--cli-binary-format", "raw-in-base64-out", "--payload",
        "{\"a\":1}"},
       0,
       {{"StatusCode", 200}, {"ExecutedVersion", "$LATEST"}},
       "null",
       "",
       ""},
      {"tail",
       "greeting",
       {"--function-name", "function", "--log-type", "Tail"},
       0,
       {{"StatusCode", 200}},
       "null",
       "Hello world!\nEND RequestId: ",
       ""},
      {"event",
       "greeting",
       {"--function-name", "function", "--invocation-type", "Event"},
       0,
       {{"StatusCode", 202}},
       "",
       "",
       ""},
      {"dry run",
       "greeting",
       {"--function-name", "function", "--invocation-type", "DryRun"},
       0,
       {{"StatusCode", 204}},
       "",
       "",
       ""},
      {"by ARN",
       "greeting",
       {"--function-name", "arn:aws:lambda:us-east-1:000000000000:function:function"},
       0,
       {{"StatusCode", 200}},
       "null",
       "",
       ""},
      {"function error",
       "echo",
       {"--function-name", "function", "--cli-binary-format", "raw-in-base64-out", "--payload",
        "{\"id\":7}"},
       0,
       {{"StatusCode", 200}, {"FunctionError", "Unhandled"}},
       "*InvalidEvent",
       "",
       ""},
      {"unknown function",
       "greeting",
       {"--function-name", "nope"},
       254,
       {},
       "",
       "",
       "\nAn error occurred (ResourceNotFoundException) when calling the Invoke operation: "
       "Function not found: arn:aws:lambda:us-east-1:000000000000:function:nope\n"},
  };
  std::map<std::string, std::unique_ptr<Served>> servers;
  servers["greeting"] = std::make_unique<Served>(std::vector<std::string>{BOOTSTRAP_PATH});
  servers["echo"] = std::make_unique<Served>(std::vector<std::string>{ECHO_PATH});
  // Checked before the first case, so that an endpoint that did not come up ends the test here
  // with its output and not as a string of CLI connection errors.
  for (auto& [name, server] : servers) ASSERT_NE(server->port(), 0) << name << server->out();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_file = scratch.dir + "/out.json";
    // The cases share one file name. Without the removal, a case that writes nothing would be
    // judged by the result of the one before.
    std::filesystem::remove(out_file);
    std::vector<std::string> args = {"lambda", "invoke", "--endpoint-url",
                                     servers[c.function]->url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The output file is the positional argument of "lambda invoke", so it is added after the
    // case's options.
    args.push_back(out_file);
    ProcessResult run = aws(scratch, args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    // A failed command prints no JSON and writes no result, so there is nothing more to check than
    // its status and its error text.
    if (c.exit_status != 0) continue;
    boost::json::value shown = parsed(run.out);
    ASSERT_TRUE(shown.is_object()) << run.out;
    for (const auto& [key, value] : c.shown) {
      const boost::json::value* got = shown.as_object().if_contains(key);
      ASSERT_NE(got, nullptr) << key << " in " << run.out;
      EXPECT_EQ(*got, value) << key;
    }
    // A file that was never created reads as an empty string here, so the Event and DryRun cases
    // pass whether the CLI writes an empty file or none.
    std::ifstream in(out_file);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.out_json.starts_with("*")) {
      EXPECT_NE(written.find(c.out_json.substr(1)), std::string::npos) << written;
    } else {
      EXPECT_EQ(written, c.out_json);
    }
    const boost::json::value* tail = shown.as_object().if_contains("LogResult");
    // Checked in both directions: a log tail must come when the case expects one and must not come
    // when it was not asked for.
    EXPECT_EQ(tail != nullptr, !c.log_piece.empty()) << run.out;
    if (tail != nullptr) {
      std::string log;
      ASSERT_TRUE(function_service::base64_decode(tail->as_string(), log).ok());
      EXPECT_TRUE(log.starts_with("START RequestId: ")) << log;
      EXPECT_NE(log.find(c.log_piece), std::string::npos) << log;
      // The newline in front makes sure that REPORT begins a line of its own and is not just text
      // inside the function's output.
      EXPECT_NE(log.find("\nREPORT RequestId: "), std::string::npos) << log;
    }
  }
  // Every invocation showed up in the tool's output, labelled with its request ID.
  ProcessResult greeting = servers["greeting"]->stop(SIGINT);
  EXPECT_EQ(greeting.exit_status, 0) << greeting.out << greeting.err;
  // The four are "plain", "tail", "event" and "by ARN". The dry run is answered without running
  // the function, and the unknown name is the one rejected request in the summary below.
  EXPECT_EQ(count(greeting.out, " stdout  | Hello world!\n"), 4u) << greeting.out;
  EXPECT_EQ(last_line(greeting.out),
            "local_invoke: served 4 invocations on 1 instance over the Runtime API: 4 results (1 "
            "Event call); 1 request rejected")
      << greeting.out;
}

// One way of running the tool: the flags go in front of a test's own arguments, and the name
// becomes the last part of the test's name.
struct Mode {
  const char* name;
  std::vector<std::string> flags;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages; otherwise it would print the struct's raw bytes.
void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.name;
}

// Tests on this fixture run once per Mode, so what they expect must hold for the Runtime API and
// for --rpc alike. Where the summary names the interface, they choose the wording by whether flags
// is empty.
class ServeWithCurl : public testing::TestWithParam<Mode> {};

// With no prefix the tests are named like ServeWithCurl.AnswersAsTheService/Rpc. GoogleTest takes
// letters, digits and underscores in the generated part, so a new Mode's name must keep to those.
INSTANTIATE_TEST_SUITE_P(, ServeWithCurl,
                         testing::Values(Mode{"RuntimeApi", {}}, Mode{"Rpc", {"--rpc"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The requests in order: the service's replies to each, the function replaced after a timeout
// or a death. The timeout and the call after it go to an endpoint of their own with a deadline
// of a second; the others' deadline is long enough that no machine is too slow for them.
TEST_P(ServeWithCurl, AnswersAsTheService) {
  Scratch scratch;
  // Builds the command line in the order mode flags, timeout, then the program to run as the
  // function.
  auto endpoint = [&](const char* timeout) {
    std::vector<std::string> args = GetParam().flags;
    args.insert(args.end(), {"--timeout", timeout, self_path()});
    return std::make_unique<Served>(args);
  };
  std::unique_ptr<Served> unhurried = endpoint("60"), hurried = endpoint("1");
  ASSERT_NE(unhurried->port(), 0) << unhurried->out();
  ASSERT_NE(hurried->port(), 0) << hurried->out();
  // A body_piece that is just "=" demands an empty body, as the dry run does, whereas text without
  // the sign may stand anywhere in the body.
  struct Case {
    const char* name;
    std::string method, path, body;  // the body "" sends none
    std::vector<std::string> headers;
    int status;
    std::map<std::string, std::string> reply_headers;  // "" for "absent"
    std::string body_piece;                            // "=" for the whole body
    bool hurried = false;                              // to the endpoint with a second's deadline
  };
  // With its two quotes this is 6291558 bytes, two past the bound.
  const std::string too_large = "\"" + std::string(6291556, 'x') + "\"";
  // With its two quotes this is exactly 6291556 bytes, which is still accepted: the function
  // answers with that number as the payload's size. One space added makes the smallest body that
  // is refused.
  const std::string at_the_bound = "\"" + std::string(6291554, 'x') + "\"";
  const std::string too_large_message =
      "={\"Type\":\"User\",\"message\":\"Request must be smaller than 6291556 bytes for the "
      "Invoke operation\"}";
  // The order matters: "timeout" and "death" are each followed by a plain call to the same
  // endpoint, which shows that the function was replaced. The dry run sends "exit" on purpose,
  // since running it would kill the function and add a death to the summary.
  const std::vector<Case> cases = {
      {"result",
       "POST",
       invoke_path(),
       "2",
       {},
       200,
       {{"x-amz-executed-version", "$LATEST"},
        {"x-amz-function-error", ""},
        {"content-type", "application/json"}},
       "={\"echo\":\"2\"}"},
      {"handler error",
       "POST",
       invoke_path(),
       "\"fail\"",
       {},
       200,
       {{"x-amz-function-error", "Unhandled"}, {"x-amz-executed-version", "$LATEST"}},
       "={\"errorMessage\":\"it went wrong\",\"errorType\":\"Failure\"}"},
      {"timeout",
       "POST",
       invoke_path(),
       "\"sleep\"",
       {},
       200,
       {{"x-amz-function-error", "Unhandled"}},
       "Task timed out after 1.00 seconds\",\"errorType\":\"Sandbox.Timedout\"}",
       true},
      {"after the timeout", "POST", invoke_path(), "3", {}, 200, {}, "={\"echo\":\"3\"}", true},
      {"death",
       "POST",
       invoke_path(),
       "\"exit\"",
       {},
       200,
       {{"x-amz-function-error", "Unhandled"}},
       "Error: Runtime exited with error: exit status 3\",\"errorType\":\"Runtime.ExitError\"}"},
      {"after the death", "POST", invoke_path(), "4", {}, 200, {}, "={\"echo\":\"4\"}"},
      {"qualifier $LATEST",
       "POST",
       invoke_path() + "?Qualifier=%24LATEST",
       "5",
       {},
       200,
       {},
       "={\"echo\":\"5\"}"},
      {"partial ARN",
       "POST",
       invoke_path("000000000000%3Afunction%3Afunction%3A%24LATEST"),
       "6",
       {},
       200,
       {},
       "={\"echo\":\"6\"}"},
      {"another version",
       "POST",
       invoke_path() + "?Qualifier=1",
       "1",
       {},
       404,
       {{"x-amzn-errortype", "ResourceNotFoundException"}},
       "={\"Type\":\"User\",\"message\":\"Function not found: "
       "arn:aws:lambda:us-east-1:000000000000:function:function:1\"}"},
      {"unknown function",
       "POST",
       invoke_path("other"),
       "1",
       {},
       404,
       {{"x-amzn-errortype", "ResourceNotFoundException"}},
       "={\"Type\":\"User\",\"message\":\"Function not found: "
       "arn:aws:lambda:us-east-1:000000000000:function:other\"}"},
      {"not JSON",
       "POST",
       invoke_path(),
       "{\"a\":",
       {},
       400,
       {{"x-amzn-errortype", "InvalidRequestContentException"}},
       "\"message\":\"Could not parse request body into json: "},
      {"too large",
       "POST",
       invoke_path(),
       too_large,
       {},
       413,
       {{"x-amzn-errortype", "RequestEntityTooLargeException"}},
       too_large_message},
      {"exactly the bound",
       "POST",
       invoke_path(),
       at_the_bound,
       {},
       200,
       {{"x-amz-function-error", ""}},
       "=6291556"},
      {"exactly the bound, chunked",
       "POST",
       invoke_path(),
       at_the_bound,
       {"Transfer-Encoding: chunked"},
       200,
       {{"x-amz-function-error", ""}},
       "=6291556"},
      {"a result at the bound",
       "POST",
       invoke_path(),
       "\"bound\"",
       {},
       200,
       {{"x-amz-function-error", ""}},
       "=" + at_the_bound},
      {"a byte past the bound, chunked",
       "POST",
       invoke_path(),
       at_the_bound + " ",
       {"Transfer-Encoding: chunked"},
       413,
       {{"x-amzn-errortype", "RequestEntityTooLargeException"}},
       too_large_message},
      {"client context not base64",
       "POST",
       invoke_path(),
       "1",
       {"X-Amz-Client-Context: {\"a\":1}"},
       400,
       {{"x-amzn-errortype", "InvalidRequestContentException"}},
       "Client context must be a valid Base64-encoded JSON object."},
      {"unknown invocation type",
       "POST",
       invoke_path(),
       "1",
       {"X-Amz-Invocation-Type: Sometime"},
       400,
       {{"x-amzn-errortype", "InvalidParameterValueException"}},
       "Sometime"},
      {"dry run",
       "POST",
       invoke_path(),
       "\"exit\"",
       {"X-Amz-Invocation-Type: DryRun"},
       204,
       {},
       "="},
      {"unknown path",
       "GET",
       "/2015-03-31/functions",
       "",
       {},
       404,
       {{"x-amzn-errortype", "UnknownOperationException"}},
       "\"Type\":\"User\""},
      {"wrong method",
       "GET",
       invoke_path(),
       "",
       {},
       405,
       {{"x-amzn-errortype", "UnknownOperationException"}, {"allow", "POST"}},
       "\"Type\":\"User\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases run one after another, so they can share one body file; a case without a body passes
    // no file name and curl sends none.
    const std::string body_file = c.body.empty() ? "" : scratch.write("body", c.body);
    Served& served = c.hurried ? *hurried : *unhurried;
    HttpReply reply = curl(served.url() + c.path, c.method, body_file, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    for (const auto& [name, value] : c.reply_headers) {
      auto found = reply.headers.find(name);
      if (value.empty()) {
        EXPECT_EQ(found, reply.headers.end()) << name;
      } else {
        ASSERT_NE(found, reply.headers.end()) << name;
        EXPECT_EQ(found->second, value) << name;
      }
    }
    if (c.body_piece.starts_with("=")) {
      // EXPECT_TRUE on a comparison, not EXPECT_EQ, because a body can be 6 MB long and a failure
      // would print both sides. The first 300 bytes are enough to see what came.
      EXPECT_TRUE(reply.body == c.body_piece.substr(1)) << reply.body.substr(0, 300);
    } else {
      EXPECT_NE(reply.body.find(c.body_piece), std::string::npos) << reply.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.headers.count("x-amzn-requestid"), 1u);
    }
  }
  const std::string over =
      GetParam().flags.empty() ? "the Runtime API" : "the legacy RPC interface";
  ProcessResult run = unhurried->stop(SIGTERM);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The space in front belongs to the label the tool puts before a function's line, so this also
  // shows that the line was labelled, although the process died right after writing it.
  EXPECT_NE(run.out.find(" giving up on this one\n"), std::string::npos) << run.out;
  // Nine cases reached the function: seven results, the "fail" error and the "exit" death. Nine
  // more were refused: two by name or version, one for bad JSON, two for size, two for a header,
  // one for the path and one for the method. The dry run counts in neither.
  EXPECT_EQ(last_line(run.out), "local_invoke: served 9 invocations on 1 instance over " + over +
                                    ": 7 results, 1 error, 1 lost to the function's end; 9 "
                                    "requests rejected; the function died 1 time")
      << run.out;
  run = hurried->stop(SIGTERM);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(last_line(run.out), "local_invoke: served 2 invocations on 1 instance over " + over +
                                    ": 1 result, 1 timed out")
      << run.out;
}

// The request ID, the deadline, the client context and the trace header reach the function as
// in the one-shot mode, and the request ID is the one the reply names.
TEST_P(ServeWithCurl, InvocationFactsReachTheFunction) {
  Scratch scratch;
  std::vector<std::string> args = GetParam().flags;
  // The function's name is the last part of the ARN, so the request below has to address "mine"
  // and not the default name.
  args.insert(args.end(), {"--timeout", "7", "--arn",
                           "arn:aws:lambda:eu-west-1:123456789012:function:mine", self_path()});
  Served served(args);
  ASSERT_NE(served.port(), 0) << served.out();
  HttpReply reply =
      curl(served.url() + invoke_path("mine"), "POST", scratch.write("body", "\"context\""),
           {"X-Amz-Client-Context: " +
                function_service::base64_encode("{\"client\":{\"app_title\":\"demo\"}}"),
            "X-Amzn-Trace-Id: Root=1-5e1b4151-5ac6c58f5e2d4d1e9e1c5f3a;Sampled=1"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  boost::json::value facts = parsed(reply.body);
  ASSERT_TRUE(facts.is_object()) << reply.body;
  // The ID the function saw must be the one the caller was given, or a caller could not match a
  // reply to the tool's output.
  EXPECT_EQ(facts.at("request_id"), boost::json::value(reply.header("x-amzn-requestid")));
  EXPECT_EQ(facts.at("arn"), "arn:aws:lambda:eu-west-1:123456789012:function:mine");
  EXPECT_EQ(facts.at("app_title"), "demo");
  EXPECT_EQ(facts.at("trace"), "Root=1-5e1b4151-5ac6c58f5e2d4d1e9e1c5f3a;Sampled=1");
  EXPECT_EQ(facts.at("function_name"), "mine");
  std::int64_t left = facts.at("deadline_in_ms").to_number<std::int64_t>();
  // The deadline was set 7 seconds ahead, so no more than 7000 ms can be left. The lower limit
  // allows a slow machine 4 seconds to reach the handler and still rules out a deadline of 3
  // seconds or less.
  EXPECT_GT(left, 3000);
  EXPECT_LE(left, 7000);
  // Its output is labelled with that request ID.
  EXPECT_TRUE(served.wait_for(reply.header("x-amzn-requestid") + " result  | {")) << served.out();
}

// A function that dies while idle counts as a death, and the next call starts it again.
TEST_P(ServeWithCurl, ADeathBetweenInvocationsIsCountedAndTheFunctionStartedAgain) {
  Scratch scratch;
  std::vector<std::string> args = GetParam().flags;
  args.insert(args.end(), {"--timeout", "30", self_path()});
  Served served(args);
  ASSERT_NE(served.port(), 0) << served.out();
  const std::string body = scratch.write("body", "1");
  EXPECT_EQ(curl(served.url() + invoke_path(), "POST", body).status, 200);
  // The first call has been answered by now, so the process found here is idle, and its death
  // falls between invocations.
  const std::vector<int> pids = served.function_pids();
  ASSERT_EQ(pids.size(), 1u) << served.out();
  // SIGKILL cannot be caught, so the function gets no chance to report or clean up; the tool has
  // to notice the death by itself.
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  // The next call must wait until the tool has seen the death. Sent earlier, it could be handed to
  // the dying process and be lost with it.
  ASSERT_TRUE(served.wait_for(") between invocations")) << served.out();
  HttpReply again = curl(served.url() + invoke_path(), "POST", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"echo\":\"1\"}");
  ProcessResult run = served.stop(SIGTERM);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // One start at the beginning and one after the kill; a third would mean a needless restart.
  EXPECT_EQ(count(run.out, "local_invoke: started pid "), 2u) << run.out;
  EXPECT_EQ(
      last_line(run.out),
      "local_invoke: served 2 invocations on 1 instance over " +
          std::string(GetParam().flags.empty() ? "the Runtime API" : "the legacy RPC interface") +
          ": 2 results; the function died 1 time")
      << run.out;
}

// Four requests at once, each held until all four have come: only four warm instances can
// answer them, one each.
TEST_P(ServeWithCurl, ConcurrencyFourServesFourAtOnceOnWarmInstances) {
  Scratch scratch;
  // A folder of its own, because the handler counts the files in it and the request body is
  // written to the scratch folder itself.
  const std::string gather = scratch.dir + "/gather";
  std::filesystem::create_directory(gather);
  std::vector<std::string> args = GetParam().flags;
  args.insert(args.end(), {"--concurrency", "4", "--timeout", "30", self_path()});
  Served served(args, {{"GATHER_DIR", gather}});
  ASSERT_NE(served.port(), 0) << served.out();
  // Counted before the first request is sent, which shows that the four were started ahead of need
  // and not on demand.
  EXPECT_EQ(count(served.out(), "local_invoke: started pid "), 4u) << served.out();
  const std::string body = scratch.write("body", "\"gather\"");
  // Sized before the threads start: they write to its elements by reference, so it must not grow
  // while they run. Each thread has an element to itself, and the replies are read after the
  // joins, so no lock is needed.
  std::vector<HttpReply> replies(4);
  std::vector<std::thread> callers;
  for (HttpReply& reply : replies) {
    callers.emplace_back([&] { reply = curl(served.url() + invoke_path(), "POST", body); });
  }
  for (std::thread& t : callers) t.join();
  std::set<std::string> pids;
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    // If fewer than four instances ran together, the handler's "Alone" error would show up here as
    // a function error, still with status 200.
    EXPECT_EQ(reply.headers.count("x-amz-function-error"), 0u) << reply.body;
    pids.insert(reply.body);
  }
  // The bodies are process IDs, so four different ones mean that no instance answered twice.
  EXPECT_EQ(pids.size(), 4u);
  ProcessResult run = served.stop(SIGINT);
  // No instance was started beyond the four warm ones.
  EXPECT_EQ(count(run.out, "local_invoke: started pid "), 4u) << run.out;
  EXPECT_EQ(count(run.out, "local_invoke: stopped the function (instance "), 4u) << run.out;
}

// With the one instance busy and the queue full, the next request is told to slow down.
TEST(ServeQueue, PastItsBoundRequestsGet429) {
  Scratch scratch;
  Served served({"--queue", "1", "--timeout", "60", self_path()}, {{"GATHER_DIR", scratch.dir}});
  ASSERT_NE(served.port(), 0) << served.out();
  const std::string hold = scratch.write("hold", "\"hold\"");
  HttpReply held;
  std::thread first([&] { held = curl(served.url() + invoke_path(), "POST", hold); });
  // The instance must be taken before the next two requests go out. Then one of them fills the
  // queue's single place and the other finds it full.
  ASSERT_TRUE(served.wait_for("invoke  | RequestResponse on instance 1")) << served.out();
  std::vector<HttpReply> more(2);
  std::vector<std::thread> callers;
  for (HttpReply& reply : more) {
    callers.emplace_back([&] { reply = curl(served.url() + invoke_path(), "POST", hold); });
  }
  // The release has to wait for the refusal. Released earlier, the instance could empty the queue
  // in time for the second request, and nothing would be refused.
  ASSERT_TRUE(served.wait_for("429 TooManyRequestsException")) << served.out();
  // This file lets go both the held invocation and the queued one, which finds it already there
  // when it starts.
  scratch.write("release", "");
  first.join();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "\"held\"");
  // Which of the two requests reaches the queue first is a matter of timing, so the statuses are
  // compared without regard to order.
  std::multiset<int> statuses = {more[0].status, more[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 429}));
  const HttpReply& refused = more[0].status == 429 ? more[0] : more[1];
  EXPECT_EQ(refused.header("x-amzn-errortype"), "TooManyRequestsException");
  EXPECT_EQ(parsed(refused.body).at("message"), "Rate Exceeded.");
}

// A stop signal while an invocation runs: the caller hears the endpoint went away, the function
// is stopped, and the summary comes last; --json gives one object per invocation and one summary.
TEST(ServeStop, EndsTheInstancesAndPrintsTheSummary) {
  Scratch scratch;
  // Under --json the tool's own lines, the address among them, go to standard error.
  const std::string mark = scratch.dir + "/asleep";
  // The port is chosen here and handed over, since under --json the address is not on the standard
  // output.
  Served served({"--json", "--timeout", "60", self_path()}, {{"SLEEP_MARK", mark}},
                local_invoke::free_port());
  ASSERT_NE(served.port(), 0) << served.out();
  // Finished before the second call starts, so its object is the first of the three lines checked
  // below.
  HttpReply first = curl(served.url() + invoke_path(), "POST", scratch.write("one", "1"));
  EXPECT_EQ(first.status, 200);
  HttpReply cut;
  std::thread caller([&] {
    cut = curl(served.url() + invoke_path(), "POST", scratch.write("sleep", "\"sleep\""));
  });
  // Stopped only once the second invocation runs, however slowly the machine starts it.
  for (int i = 0; i < 2000 && !std::filesystem::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(mark)) << served.out();
  ProcessResult run = served.stop(SIGTERM);
  // The thread writes cut, so it must be joined before cut is read.
  caller.join();
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(cut.status, 503) << cut.body;
  std::vector<boost::json::value> objects;
  std::istringstream lines(run.out);
  // Standard output must hold nothing but JSON, one object per line: any other text would fail to
  // parse or upset the count of three.
  for (std::string line; std::getline(lines, line);) objects.push_back(parsed(line));
  ASSERT_EQ(objects.size(), 3u) << run.out << run.err;
  EXPECT_EQ(objects[0].at("requestId"), boost::json::value(first.header("x-amzn-requestid")));
  // The list holds what the function wrote during that invocation, line by line and without the
  // newlines.
  EXPECT_EQ(objects[0].at("stdout"), boost::json::array{"echoing"});
  EXPECT_EQ(objects[1].at("outcome"), "stopped");
  const boost::json::object& summary = objects[2].at("summary").as_object();
  // The call that finished counts under results and the interrupted one under cutShort.
  EXPECT_EQ(summary.at("results"), 1);
  EXPECT_EQ(summary.at("cutShort"), 1);
  EXPECT_NE(run.err.find("local_invoke: stopped the function with SIGTERM"), std::string::npos)
      << run.err;
}

// The README's serve commands, as written, run in a folder whose build/ is this build.
TEST(ServeReadme, CommandsWorkAsWritten) {
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md");
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t section = readme.find("### A warm local endpoint");
  ASSERT_NE(section, std::string::npos);
  // Returns the text of the next sh block at or after from and sets *end to the start of its
  // closing fence. Without such a block it returns an empty string and leaves *end alone; the find
  // checks below then stop the test.
  auto block_after = [&](std::size_t from, std::size_t* end) {
    std::size_t start = readme.find("```sh\n", from);
    if (start == std::string::npos) return std::string();
    // Six is the length of the opening fence with its "sh" and newline, so the text starts at the
    // first command.
    start += 6;
    *end = readme.find("```\n", start);
    return readme.substr(start, *end - start);
  };
  std::size_t end = 0;
  std::string server = block_after(section, &end);
  // Four characters, the closing fence and its newline, are skipped; otherwise the search would
  // begin on the fence that ends the server's block.
  std::string clients = block_after(end + 4, &end);
  ASSERT_NE(server.find("--serve 9000"), std::string::npos) << server;
  ASSERT_NE(clients.find("aws lambda invoke"), std::string::npos) << clients;
  // Another engineer's tests may run at the same time: a free port instead of 9000.
  const std::string port = std::to_string(local_invoke::free_port());
  for (std::string* text : {&server, &clients}) {
    for (std::size_t at; (at = text->find("9000")) != std::string::npos;) {
      text->replace(at, 4, port);
    }
  }
  Scratch scratch;
  // The README's commands name the tools by paths under build/, so a link to the folder that holds
  // the tool lets them run unchanged from the scratch folder.
  std::filesystem::create_directory_symlink(std::filesystem::path(LOCAL_INVOKE_PATH).parent_path(),
                                            scratch.dir + "/build");
  ProcessOptions options;
  options.path = "/bin/sh";
  // The argument after the script becomes $0, which passes the folder without quoting it into the
  // text. exec replaces the shell with the tool, so the SIGINT sent to tool.pid() at the end
  // reaches the tool and not a shell in front of it.
  options.args = {"-c", "cd \"$0\" && exec " + server, scratch.dir};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(120);
  test_support::Process tool(options);
  std::string out;
  // Waits about 10 seconds at most for the line with the address, since the client commands would
  // fail if they ran before the tool listens.
  for (int i = 0; i < 2000 && out.find(" at http://") == std::string::npos; ++i) {
    out = tool.read_stdout_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(out.find(" at http://127.0.0.1:" + port), std::string::npos) << out;
  // set -e stops at the first command that fails, so an early failure is not hidden by a later
  // success. The options are used again, with the same shell and time limit; the tool is already
  // running.
  options.args = {"-c", "set -e; cd \"$0\"\n" + clients, scratch.dir};
  // Unlike aws(), this sets no credentials and no region, so the README's commands have to do
  // without them or bring their own.
  options.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", scratch.dir},
                 {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"AWS_PAGER", ""}};
  ProcessResult run = test_support::run_process(options);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> in_order = {
      "\"StatusCode\": 200",
      "START RequestId: ", "Hello world!\nEND RequestId: ", "\"StatusCode\": 202", "null"};
  // The search goes on from the end of the last match, so the pieces must appear in this order and
  // not just somewhere in the output.
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    std::size_t found = run.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << run.out;
    at = found + piece.size();
  }
  EXPECT_TRUE(run.out.ends_with("null")) << run.out;
  // Stopped as a user would with Ctrl-C; wait() then collects the rest of the output, whose last
  // line is the summary.
  kill(tool.pid(), SIGINT);
  ProcessResult served = tool.wait();
  EXPECT_EQ(served.exit_status, 0) << served.out << served.err;
  EXPECT_EQ(last_line(served.out),
            "local_invoke: served 4 invocations on 1 instance over the Runtime API: 4 results (1 "
            "Event call)")
      << served.out;
}
}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  if (std::getenv(kFixtureVariable) != nullptr) {
    static const Context base;
    // The tests come right after this block, so start is relied on not to return: if it did, the
    // function's process would go on to run the whole test suite.
    function_service::start(base, fixture_handler);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
