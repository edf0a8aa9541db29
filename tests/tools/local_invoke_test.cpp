// The local invoke tool end to end: against the real function in both modes, and against this
// test program run as a function (LOCAL_INVOKE_TEST_FUNCTION set) whose event picks a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"
#include "tests/support/last_line.h"
#include "tests/support/output_text.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

using test_support::count;
using test_support::last_line;

using function_service::Context;
using function_service::HandlerError;
using function_service::Result;
using test_support::ProcessOptions;
using test_support::ProcessResult;

// Tests put this variable in the tool's environment and count on it reaching the function the tool
// starts. Its presence makes main look for a role, and its value picks one: invoke,
// ignore-sigterm, silent or end-at-start.
const char kFixtureVariable[] = "LOCAL_INVOKE_TEST_FUNCTION";

// The test function: the event names what it does.
Result fixture_handler(const Context& ctx, std::string_view payload) {
  // The payload is compared as raw JSON text, quotes included, so the event "fail" is six
  // characters. An event that differs by even one character, such as added whitespace, matches no
  // branch and is echoed instead.
  if (payload == "\"fail\"") return HandlerError{"it went wrong", "Failure"};
  // An hour is far beyond any invocation timeout the tests set (60 s at most), so this call ends
  // because the tool ends the process. Were the sleep to finish, control would fall through to the
  // echo at the bottom.
  if (payload == "\"sleep\"") std::this_thread::sleep_for(std::chrono::hours(1));
  if (payload == "\"exit\"") {
    function_service::log_line("giving up on this one");
    // _exit ends the process at once, with no stdio flush and no exit handlers, so the invocation
    // gets no answer. Status 3 and the log line before it are what the DeathDuringTheInvocation
    // case looks for in the tool's "died" line.
    _exit(3);
  }
  // The exception leaves the handler uncaught. The AbnormalEnd case expects it back as errorType
  // "runtime_error" with the message "boom", so both the type and the text matter here.
  if (payload == "\"throw\"") throw std::runtime_error("boom");
  if (payload == "\"partial\"") {
    function_service::log_line("about to write half a line");
    // The text has no newline on purpose: the tool must still show it as a line of this invocation
    // and not glue it to the next one's "echoing". The flush is needed because stdout to a pipe is
    // fully buffered, so without it the text could stay in this process until a later invocation.
    std::fputs("no line end", stdout);
    std::fflush(stdout);
    return boost::json::value(1);
  }
  if (payload == "\"context\"") {
    const function_service::FunctionContext* facts = ctx.function_context();
    // The time left is measured inside the function, so it is the timeout less whatever the
    // delivery took. With --timeout 7 it comes out a little under 7000, which is why the test
    // checks a range and not one value.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() -
                                                                      Context::Clock::now());
    // getenv returns null for an unset variable, and a null pointer can't become a JSON string, so
    // an unset trace id is reported as an empty string.
    const char* trace = std::getenv("_X_AMZN_TRACE_ID");
    return boost::json::value{{"request_id", facts->request_id},
                              {"arn", facts->invoked_function_arn},
                              {"identity_id", facts->identity.identity_id},
                              {"identity_pool_id", facts->identity.identity_pool_id},
                              {"app_title", facts->client_context.client.app_title},
                              {"trace", trace ? trace : ""},
                              {"function_name", std::getenv("AWS_LAMBDA_FUNCTION_NAME")},
                              {"deadline_in_ms", left.count()}};
  }
  if (payload == "\"env\"") {
    boost::json::object env;
    for (const char* name :
         {"AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION",
          "AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "AWS_LAMBDA_LOG_GROUP_NAME",
          "AWS_LAMBDA_LOG_STREAM_NAME", "AWS_REGION", "AWS_DEFAULT_REGION", "LAMBDA_TASK_ROOT",
          "LAMBDA_RUNTIME_DIR", "_HANDLER", "TZ", "AWS_EXECUTION_ENV", "MINE", "EMPTY"}) {
      const char* value = std::getenv(name);
      // An unset variable is reported as null and an empty one as "", so that the Environment test
      // can tell EMPTY= from a variable that was never set.
      env[name] = value ? boost::json::value(value) : boost::json::value(nullptr);
    }
    return boost::json::value(std::move(env));
  }
  // Payloads that match no branch end here. The line on stdout lets tests count invocations and
  // see which one the output is filed under; the flush gets it out before the result is returned.
  std::fputs("echoing\n", stdout);
  std::fflush(stdout);
  // The payload goes back as a string and is not parsed: the event 1 gives {"echo":"1"}, and an
  // event that is itself a JSON string comes back with its quotes escaped inside the string.
  return boost::json::value{{"echo", payload}};
}

using test_support::self_path;

// Gives the folders of these tests one common name, so that a test can declare a Scratch without
// arguments.
struct Scratch : test_support::Scratch {
  Scratch() : test_support::Scratch("local_invoke_test") {}
};

// Runs the tool; `function` empty means the test function with `fixture` as its variable.
ProcessResult run_tool(std::vector<std::string> args, const std::string& fixture = "invoke") {
  // Nothing is added to args: the caller names the executable itself, normally after the options.
  // The fixture value matters only when that executable is this program, since it is main below
  // that reads the variable.
  ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = std::move(args);
  options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, fixture}};
  // Well above the invocation timeouts callers pass here (7 s at most) and far below the hour the
  // "sleep" event takes, so a tool that fails to enforce its own timeout shows up as a failed run.
  options.timeout = std::chrono::seconds(60);
  return test_support::run_process(options);
}

// The value printed after "  result  | " on the n-th such line.
boost::json::value result(const std::string& out, int n = 0) {
  // n counts from zero and counts result lines, not invocations. An invocation that failed prints
  // no such line, so after one failure and one success result(out) is the answer to the second
  // event.
  const std::string label = "  result  | ";
  std::size_t at = out.find(label);
  // Searching on from at + 1 skips the match just found. The npos check in the condition keeps a
  // search that has run out from starting again at offset 0, as npos + 1 wraps to zero.
  for (int i = 0; i < n && at != std::string::npos; ++i) at = out.find(label, at + 1);
  // Too few result lines give JSON null, the same value as a printed "null". Callers therefore
  // compare with an object or check is_object first; a test that expects null itself has to count
  // the lines instead.
  if (at == std::string::npos) return nullptr;
  at += label.size();
  boost::system::error_code ec;
  // The value runs to the end of its line. If the output stops without a newline, find gives npos
  // and the oversized count is cut by substr to what is left. Text that doesn't parse becomes the
  // string "unparsable", so the caller's comparison fails with the output shown instead of an
  // exception.
  boost::json::value v = boost::json::parse(out.substr(at, out.find('\n', at) - at), ec);
  return ec ? boost::json::value("unparsable") : v;
}

// One way for the tool and the function to talk. Empty flags stand for the Runtime API, the tool's
// default, and the Failures test relies on that emptiness to tell the two modes apart.
struct Mode {
  const char* name;
  std::vector<std::string> flags;
  // Compared with the tool's last line in the greeting test. The Failures suite leaves it empty
  // because its cases spell out the full summary for each transport.
  const char* transport;  // as the summary names it
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Mode. Without it, a failing test would describe its parameter as a dump of bytes.
void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.name;
}

// Tests on this fixture run once per transport, so what they expect has to hold for both. Anything
// that differs between the two has to come from GetParam.
class EachTransport : public testing::TestWithParam<Mode> {
 protected:
  std::vector<std::string> with_mode(std::vector<std::string> args) {
    // The flags go in front because args normally ends with the executable, and the tool's options
    // come before it. args is taken by value, so the caller's list stays as it was.
    args.insert(args.begin(), GetParam().flags.begin(), GetParam().flags.end());
    return args;
  }
};

// The prefix is empty, so test names end in the mode's name alone, as in /RuntimeApi or /Rpc.
// GoogleTest wants these names unique and made of letters, digits and underscores, which is why
// Mode::name has no spaces.
INSTANTIATE_TEST_SUITE_P(, EachTransport,
                         testing::Values(Mode{"RuntimeApi", {}, "the Runtime API"},
                                         Mode{"Rpc", {"--rpc"}, "the legacy RPC interface"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachTransport, GreetingAnswersEveryEventAndTheRunEndsCleanly) {
  Scratch events;
  // b.json is written before a.json, so the name order checked below can't simply be the order in
  // which the files were created.
  events.write("b.json", "{\"b\":2}");
  events.write("a.json", "{\"a\":1}");
  ProcessResult run =
      run_tool(with_mode({"--events", events.dir, "--repeat", "2", BOOTSTRAP_PATH}));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // Two files handed out twice make four invocations in the order a, b, a, b. Hence a.json at
  // [1/4], b.json at [2/4] and again at [4/4], and four of each line that an invocation prints.
  EXPECT_EQ(count(run.out, "  stdout  | Hello world!\n"), 4u) << run.out;
  EXPECT_EQ(count(run.out, "  result  | null\n"), 4u) << run.out;
  EXPECT_EQ(count(run.out, "  took    | "), 4u) << run.out;
  // Progress, with the folder's files in name order, each handed twice.
  std::size_t first = run.out.find("[1/4] " + events.dir + "/a.json");
  std::size_t second = run.out.find("[2/4] " + events.dir + "/b.json");
  std::size_t fourth = run.out.find("[4/4] " + events.dir + "/b.json");
  ASSERT_NE(first, std::string::npos) << run.out;
  EXPECT_LT(first, second) << run.out;
  EXPECT_NE(fourth, std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" after "), std::string::npos) << "time to readiness: " << run.out;
  EXPECT_NE(run.out.find("stopped the function with SIGTERM while it waited"), std::string::npos)
      << run.out;
  // The function never saw its service go away.
  EXPECT_EQ(run.out.find("  log     | "), std::string::npos) << run.out;
  // Comparing the whole last line fixes the verdict, the count, the transport's name and the
  // absence of any further tally such as errors or deaths.
  EXPECT_EQ(last_line(run.out), std::string("local_invoke: OK: 4 invocations over ") +
                                    GetParam().transport + ": 4 results");
  // In text mode the tool's own messages go to standard output with the rest. With --json they
  // move to standard error, which the JsonOutput test checks.
  EXPECT_EQ(run.err, "");
}

TEST_P(EachTransport, EventsComeFromFilesStandardInputOrTheSample) {
  Scratch events;
  const std::string file = events.write("one.json", "\"from a file\"");
  const std::string tool = LOCAL_INVOKE_PATH;
  ProcessOptions options;
  // A shell is used because the test needs a pipe into the tool's standard input and a second run
  // straight after the first. The paths are passed as $0, $1 and $2, not pasted into the script,
  // so they need no quoting of their own.
  options.path = "/bin/sh";
  std::string flags;
  // Each flag brings its own trailing space, so with no flags the command line stays well formed.
  for (const std::string& f : GetParam().flags) flags += f + " ";
  // Standard input between two files, then the sample when no event is named.
  options.args = {"-c",
                  "printf '\"from stdin\"' | \"$0\" " + flags + "-e \"$1\" -e - -e \"$1\" \"$2\"" +
                      " && \"$0\" " + flags + "\"$2\"",
                  tool, file, self_path()};
  options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, "invoke"}};
  ProcessResult run = test_support::run_process(options);
  // The first run is the last command of its pipeline and && joins it to the second, so status 0
  // means that both runs succeeded.
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  // The outputs of the two runs follow one another: results 0 to 2 are the file, standard input
  // and the file again, and result 3 is the second run's sample event. The echoes hold quotes
  // within quotes because the fixture returns the event's raw text.
  EXPECT_EQ(result(run.out, 0), boost::json::parse(R"({"echo":"\"from a file\""})")) << run.out;
  EXPECT_EQ(result(run.out, 1), boost::json::parse(R"({"echo":"\"from stdin\""})")) << run.out;
  EXPECT_EQ(result(run.out, 2), boost::json::parse(R"({"echo":"\"from a file\""})")) << run.out;
  EXPECT_NE(run.out.find("[2/3] standard input"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[1/1] sample event"), std::string::npos) << run.out;
  // The sample's wording isn't fixed here, only that its text starts with a brace and so looks
  // like a JSON object.
  EXPECT_EQ(result(run.out, 3).at("echo").as_string().find("{"), 0u) << run.out;
  // Three events in the first run and the sample in the second make four.
  EXPECT_EQ(count(run.out, "  stdout  | echoing\n"), 4u) << run.out;
}

TEST_P(EachTransport, OutputIsShownWithTheInvocationThatWroteIt) {
  Scratch events;
  ProcessResult run = run_tool(with_mode({"-e", events.write("partial.json", "\"partial\""), "-e",
                                          events.write("plain.json", "2"), self_path()}));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::vector<std::string> in_order = {"[1/2] ",
                                             "  log     | ",
                                             " about to write half a line\n",
                                             "  stdout  | no line end\n",
                                             "  result  | 1\n",
                                             "[2/2] ",
                                             "  stdout  | echoing\n",
                                             "  result  | {\"echo\":\"2\"}\n"};
  // Each search starts where the last match ended, so the pieces have to appear in this order and
  // not merely somewhere. That is what ties "no line end" to the first invocation and "echoing" to
  // the second. The log label and its text are separate pieces because log_line puts something of
  // its own between them.
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    std::size_t found = run.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece << "\n"
                                        << run.out;
    at = found + piece.size();
  }
}

// Each option as "--opt value" and as "--opt=value".
TEST_P(EachTransport, InvocationFactsReachTheFunction) {
  Scratch events;
  const std::vector<std::pair<std::string, std::string>> given = {
      {"--event", events.write("e.json", "\"context\"")},
      {"--timeout", "7"},
      {"--arn", "arn:aws:lambda:eu-west-1:123456789012:function:mine"},
      {"--trace-id", "Root=1-5e1b4151-5ac6c58f5e2d4d1e9e1c5f3a;Sampled=1"},
      {"--client-context", "{ \"client\": {\"app_title\": \"demo\"} }"},
      {"--cognito-identity-id", "eu-west-1:abc"},
      {"--cognito-identity-pool-id", "eu-west-1:pool"}};
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "--opt=value" : "--opt value");
    std::vector<std::string> args;
    for (const auto& [option, value] : given) {
      if (joined) {
        // The trace id holds equals signs itself, giving --trace-id=Root=1-..., so this form also
        // checks that the tool splits at the first one and leaves the rest of the value whole.
        args.push_back(option + "=" + value);
      } else {
        args.insert(args.end(), {option, value});
      }
    }
    args.push_back(self_path());
    ProcessResult run = run_tool(with_mode(args));
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    boost::json::value facts = result(run.out);
    ASSERT_TRUE(facts.is_object()) << run.out;
    // Request ids are predictable: the first invocation of a run gets the one ending in 1. Both
    // passes of the loop start a fresh tool, so both see the same id.
    EXPECT_EQ(facts.at("request_id"), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(facts.at("arn"), "arn:aws:lambda:eu-west-1:123456789012:function:mine");
    EXPECT_EQ(facts.at("trace"), "Root=1-5e1b4151-5ac6c58f5e2d4d1e9e1c5f3a;Sampled=1");
    EXPECT_EQ(facts.at("app_title"), "demo");
    EXPECT_EQ(facts.at("identity_id"), "eu-west-1:abc");
    EXPECT_EQ(facts.at("identity_pool_id"), "eu-west-1:pool");
    // No option sets the name directly; it is the last field of the ARN given above.
    EXPECT_EQ(facts.at("function_name"), "mine");
    // The deadline is the timeout ahead of the hand-out: well beyond the 3 s default, not past 7 s.
    std::int64_t left = facts.at("deadline_in_ms").to_number<std::int64_t>();
    EXPECT_GT(left, 3000) << run.out;
    EXPECT_LE(left, 7000) << run.out;
  }
}

// As an emulator would: the wrapper is given the executable, becomes the function, and is the
// process the tool restarts and stops.
TEST_P(EachTransport, AWrapperStartsTheFunctionEachTime) {
  Scratch scratch;
  // The script logs how many arguments it got and the first of them, then execs them. exec
  // replaces the shell and keeps its process id, so the process the tool started becomes the
  // function itself and a signal sent to it reaches the function.
  const std::string wrapper =
      scratch.write("wrapper", "#!/bin/sh\necho \"wrapped $# $1\" >&2\nexec \"$@\"\n");
  // The tool executes the wrapper directly, so the file needs the execute permission.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ProcessResult run =
      run_tool(with_mode({"--wrapper", wrapper, "-e", scratch.write("exit.json", "\"exit\""), "-e",
                          scratch.write("one.json", "1"), self_path()}));
  // The "exit" event loses its invocation, and that alone makes the run fail, even though the
  // second event is answered.
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  // Started twice: at first, and after the function died during the first invocation.
  EXPECT_EQ(count(run.out, "  log     | wrapped 1 " + self_path() + "\n"), 2u) << run.out;
  // The lost invocation printed no result line, so the first one found belongs to the second
  // event.
  EXPECT_EQ(result(run.out), boost::json::parse(R"({"echo":"1"})")) << run.out;
  EXPECT_NE(run.out.find("stopped the function with SIGTERM while it waited"), std::string::npos)
      << run.out;
}

TEST_P(EachTransport, AFunctionThatOutlivesSigtermIsKilled) {
  // main ignores SIGTERM in this role, so the tool's polite stop has no effect and it has to go on
  // to SIGKILL. No event is named, so the sample is used. The forced stop comes after the work is
  // done and doesn't count as a failure, hence exit status 0.
  ProcessResult run = run_tool(with_mode({self_path()}), "ignore-sigterm");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("local_invoke: stopped the function with SIGTERM while it waited for the "
                         "next invocation (killed by SIGKILL)\n"),
            std::string::npos)
      << run.out;
}

// An event that makes one invocation fail, and what the tool has to say about it. The test always
// adds a good event after it, so each summary speaks of two invocations and one result.
struct FailureCase {
  const char* name;
  const char* event;
  // Placed between the mode's flags and the events.
  std::vector<std::string> extra;  // more options
  // Pieces the output must hold, for both transports and for each.
  std::vector<std::string> both, api_only, rpc_only;
  std::string summary_api, summary_rpc;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// Combine pairs both modes with every case: two modes and four cases make eight tests.
class Failures : public testing::TestWithParam<std::tuple<Mode, FailureCase>> {};

TEST_P(Failures, AreReportedTheRunGoesOnAndExitsNonZero) {
  const auto& [mode, c] = GetParam();
  Scratch events;
  std::vector<std::string> args = mode.flags;
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  // The failing event, then an ordinary one that must still be answered.
  args.insert(args.end(), {"-e", events.write("bad.json", c.event), "-e",
                           events.write("good.json", "1"), self_path()});
  ProcessResult run = run_tool(args);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  // The mode carries no marker of its own; having any flag at all means --rpc. A further mode with
  // flags would need another test here, or it would be checked against the RPC texts.
  const bool rpc = !mode.flags.empty();
  std::vector<std::string> pieces = c.both;
  for (const std::string& p : rpc ? c.rpc_only : c.api_only) pieces.push_back(p);
  // The pieces are looked for independently, so their order isn't checked. The exact tally is left
  // to the comparison of the last line.
  for (const std::string& piece : pieces) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << "missing: " << piece << "\n" << run.out;
  }
  // The failing event yields no result line, so this is the good event's answer and shows that the
  // run went on, with a restarted function where the first had ended.
  EXPECT_EQ(result(run.out), boost::json::parse(R"({"echo":"1"})")) << run.out;
  EXPECT_EQ(last_line(run.out), rpc ? c.summary_rpc : c.summary_api) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    , Failures,
    testing::Combine(
        testing::Values(Mode{"RuntimeApi", {}, ""}, Mode{"Rpc", {"--rpc"}, ""}),
        testing::Values(
            FailureCase{
                "HandlerError",
                "\"fail\"",
                {},
                {R"(  error   | {"errorMessage":"it went wrong","errorType":"Failure"})"},
                {},
                {},
                "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 error",
                "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 "
                "result, 1 error"},
            FailureCase{
                "Timeout",
                "\"sleep\"",
                {"--timeout", "1"},
                {"  timeout | no outcome within 1.000 s; the function was stopped", "[2/2]"},
                {},
                {},
                "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 "
                "timed out",
                "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 "
                "result, 1 timed out"},
            FailureCase{
                "DeathDuringTheInvocation",
                "\"exit\"",
                {},
                {"  died    | the function ended (exit status 3) during the invocation; its "
                 "last log line: ",
                 "giving up on this one"},
                {},
                {},
                "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 "
                "lost to the function's end; the function died 1 time",
                "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 "
                "result, 1 lost to the function's end; the function died 1 time"},
            // Over the Runtime API an abnormal end is reported and then ends the process; the RPC
            // side only hears that it should.
            FailureCase{
                "AbnormalEnd",
                "\"throw\"",
                {},
                {R"(  error   | {"errorMessage":"boom","errorType":"runtime_error")"},
                {"  died    | the function ended (exit status 1) between invocations; its last "
                 "log line: ",
                 "calling the handler function resulted in a panic, the process should exit"},
                {"  note    | the function asks to be stopped (ShouldExit)"},
                "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 error; the "
                "function died 1 time",
                "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 result, 1 "
                "error"})),
    [](const auto& info) {
      // Joins the two names, as in RuntimeApiTimeout or RpcHandlerError, which keeps them unique
      // across the combinations.
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A run that the tool gives up with exit status 2, as opposed to status 1 for a run in which
// invocations failed. The args and the message are templates that the test fills in, because the
// scratch folder's path isn't known until it runs.
struct BadInputCase {
  const char* name;
  // "@dir" is replaced only at the start of an argument, so the joined form --opt=@dir/x would
  // reach the tool unchanged.
  std::vector<std::string> args;  // "@self" is this program, "@dir" a scratch folder
  std::string fixture;            // what the test function does
  std::string message;            // the one line on standard error; "*" stands for any text
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.name;
}

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GetsOneClearMessageAndExitStatusTwo) {
  const BadInputCase& c = GetParam();
  Scratch scratch;
  // Written without the execute permission, so that starting it is refused for that reason and not
  // for its content.
  scratch.write("not_executable", "#!/bin/sh\n");
  scratch.write("env_bad", "# a comment\n1X=y\n");
  // A 64-bit little-endian ELF header for aarch64 (machine 183), and bytes of no format at all.
  std::string arm64(64, '\0');
  // Seven bytes: the four of the ELF magic, then 2 for 64-bit, 1 for little-endian and 1 for the
  // header version. The literal is split after \x7f because the E that follows is a hex digit and
  // would otherwise be taken into the escape.
  arm64.replace(0, 7,
                "\x7f"
                "ELF\x02\x01\x01");
  // Bytes 16 and 18 are the low bytes of the header's type (2, an executable) and machine fields;
  // their high bytes stay zero. 183 is more than a signed char holds, hence the cast.
  arm64[16] = 2;
  arm64[18] = static_cast<char>(183);
  for (const auto& [name, body] : {std::pair<std::string, std::string>{"arm64_bootstrap", arm64},
                                   {"no_format", std::string(64, 'x')}}) {
    // Both files need the execute permission so that the start fails on their format. Without it
    // the error would be "Permission denied", as for not_executable.
    std::filesystem::permissions(scratch.write(name, body), std::filesystem::perms::owner_all);
  }
  // Used both as an events folder that holds nothing and as a folder given where a file is wanted.
  std::filesystem::create_directory(scratch.dir + "/empty");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "@self") {
      args.push_back(self_path());
    } else if (a.starts_with("@dir")) {
      // Dropping the four characters of "@dir" keeps the rest: "@dir/missing.json" becomes the
      // folder's path plus "/missing.json", and a bare "@dir" becomes the folder itself.
      args.push_back(scratch.dir + a.substr(4));
    } else {
      args.push_back(a);
    }
  }
  std::string message = c.message;
  // Only the first "@dir" is replaced, so a message can name the scratch folder once at most.
  if (std::size_t at = message.find("@dir"); at != std::string::npos) {
    message.replace(at, 4, scratch.dir);
  }
  ProcessResult run = run_tool(args, c.fixture);
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  const std::string expected = "local_invoke: " + message + "\n";
  // The first asterisk splits the expected line in two, and the output has to start with one half
  // and end with the other. "object (*) (see" thus accepts any parser message between the
  // parentheses. A message without an asterisk has to match exactly.
  const std::size_t star = expected.find('*');
  if (star == std::string::npos) {
    EXPECT_EQ(run.err, expected) << run.out;
  } else {
    EXPECT_TRUE(run.err.starts_with(expected.substr(0, star))) << run.err;
    EXPECT_TRUE(run.err.ends_with(expected.substr(star + 1))) << run.err;
  }
  // Guards the asterisk cases above all: start and end could both match with extra lines between
  // them, and a single newline rules that out.
  EXPECT_EQ(count(run.err, "\n"), 1u);
}

// The silent role neither opens a port nor polls, so the half-second --start-timeout runs out,
// over RPC in one case and over the Runtime API in the other. The end-at-start role logs "no
// configuration" and returns 1; the asterisk there takes in what log_line puts before the text.
// The remaining cases keep the role invoke, and their messages are about the options, files or
// executable they name.
INSTANTIATE_TEST_SUITE_P(
    , BadInput,
    testing::Values(
        BadInputCase{"UnreadableEventFile",
                     {"-e", "@dir/missing.json", "@self"},
                     "invoke",
                     "cannot read @dir/missing.json: No such file or directory"},
        BadInputCase{"EmptyEventFolder",
                     {"-d", "@dir/empty", "@self"},
                     "invoke",
                     "the folder @dir/empty holds no event file"},
        BadInputCase{"MissingExecutable",
                     {"@dir/no_such_function"},
                     "invoke",
                     "cannot start @dir/no_such_function: No such file or directory"},
        BadInputCase{"ExecutableThatIsNotOne",
                     {"@dir/not_executable"},
                     "invoke",
                     "cannot start @dir/not_executable: Permission denied"},
        BadInputCase{"ExecutableForAnotherMachine",
                     {"@dir/arm64_bootstrap"},
                     "invoke",
                     "cannot start @dir/arm64_bootstrap: Exec format error (it is built for "
                     "aarch64: --wrapper qemu-aarch64-static runs it, with qemu from "
                     "scripts/install.sh --arm64)"},
        BadInputCase{"ExecutableOfNoFormat",
                     {"@dir/no_format"},
                     "invoke",
                     "cannot start @dir/no_format: Exec format error (it is neither an executable "
                     "for this machine nor a script starting with #!)"},
        BadInputCase{"MissingWrapper",
                     {"--wrapper", "no-such-wrapper", "@self"},
                     "invoke",
                     "cannot start no-such-wrapper: No such file or directory"},
        BadInputCase{"PortThatNeverOpens",
                     {"--rpc", "--start-timeout", "0.5", "@self"},
                     "silent",
                     "the function did not answer Ping on its port within 0.500 s; it logged "
                     "nothing"},
        BadInputCase{"NoPoll",
                     {"--start-timeout", "0.5", "@self"},
                     "silent",
                     "the function did not poll for an invocation within 0.500 s; it logged "
                     "nothing"},
        BadInputCase{"FunctionThatEndsAtStart",
                     {"@self"},
                     "end-at-start",
                     "the function ended (exit status 1) before it was ready; its last log line: "
                     "* no configuration"},
        BadInputCase{"NoExecutable", {"-t", "2"}, "invoke", "no executable given (see --help)"},
        BadInputCase{"BadTimeout",
                     {"--timeout", "soon", "@self"},
                     "invoke",
                     "--timeout takes a positive number of seconds, not soon (see --help)"},
        BadInputCase{"UnknownOption",
                     {"--colour", "@self"},
                     "invoke",
                     "unknown option --colour (see --help)"},
        BadInputCase{"EventThatIsAFolder",
                     {"-e", "@dir/empty", "@self"},
                     "invoke",
                     "the event @dir/empty is a folder (-d takes a folder of events)"},
        BadInputCase{"ExecutableThatIsAFolder",
                     {"@dir/empty"},
                     "invoke",
                     "cannot start @dir/empty: it is a folder, not an executable"},
        BadInputCase{"ClientContextThatIsNotJson",
                     {"--client-context", "{not json", "@self"},
                     "invoke",
                     "--client-context takes a JSON object (*) (see --help)"},
        BadInputCase{"ClientContextThatIsNotAnObject",
                     {"--client-context=[1]", "@self"},
                     "invoke",
                     "--client-context takes a JSON object* (see --help)"},
        BadInputCase{"JoinedValueOfAFlag",
                     {"--rpc=yes", "@self"},
                     "invoke",
                     "option --rpc takes no value (see --help)"},
        BadInputCase{"JoinedBadTimeout",
                     {"--timeout=", "@self"},
                     "invoke",
                     "--timeout takes a positive number of seconds, not  (see --help)"},
        BadInputCase{"ArnOfSomethingElse",
                     {"--arn", "arn:aws:s3:::bucket", "@self"},
                     "invoke",
                     "--arn takes a function's ARN, arn:aws:lambda:REGION:ACCOUNT:function:NAME, "
                     "not arn:aws:s3:::bucket (see --help)"},
        BadInputCase{"MemoryOutOfRange",
                     {"--memory=64", "@self"},
                     "invoke",
                     "--memory takes megabytes from 128 to 10240, not 64 (see --help)"},
        BadInputCase{"EnvWithoutValue",
                     {"--env", "MINE", "@self"},
                     "invoke",
                     "--env takes NAME=VALUE, not MINE (see --help)"},
        BadInputCase{"EnvFileWithABadLine",
                     {"--env-file", "@dir/env_bad", "@self"},
                     "invoke",
                     "@dir/env_bad line 2 takes NAME=VALUE, not 1X=y (see --help)"},
        BadInputCase{"ServeOnAnotherAddress",
                     {"--serve", "0.0.0.0:0", "@self"},
                     "invoke",
                     "--serve listens on loopback only; 0.0.0.0 is not (--allow-remote to allow "
                     "it) (see --help)"},
        BadInputCase{"ServeWithEvents",
                     {"--serve", "0", "-e", "@dir/env_bad", "@self"},
                     "invoke",
                     "--serve takes its events from requests, not -e, -d or -n (see --help)"},
        BadInputCase{"WatchWithoutBuild",
                     {"--serve", "0", "--watch", "@dir", "@self"},
                     "invoke",
                     "--watch and --build go together (see --help)"},
        BadInputCase{"BuildWithoutServe",
                     {"--watch", "@dir", "--build", "true", "@self"},
                     "invoke",
                     "--watch and --build go with --serve (see --help)"},
        BadInputCase{"WatchOfNothing",
                     {"--serve", "0", "--watch", "@dir/missing", "--build", "true", "@self"},
                     "invoke",
                     "--watch: cannot read @dir/missing: No such file or directory (see --help)"},
        BadInputCase{"ServedExecutableThatIsMissing",
                     {"--serve", "0", "--concurrency", "2", "@dir/no_such_function"},
                     "invoke",
                     "cannot start @dir/no_such_function: No such file or directory"},
        BadInputCase{
            "ConcurrencyWithoutServe",
            {"--concurrency", "2", "@self"},
            "invoke",
            "--concurrency, --queue, --allow-remote and the connection options go with --serve "
            "(see --help)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The function's environment: the service's variables, each set by the option it follows from,
// else by the tool's own environment, else by default; --env beats all of them.
TEST(Environment, IsTheServicesUnlessTheUserSetsIt) {
  Scratch scratch;
  // Covers the shapes an env file may have: a comment, a value with a space, a blank line and a
  // name with an empty value.
  const std::string env_file =
      scratch.write("vars.env", "# set by file\nMINE=from file\n\nEMPTY=\n");
  // The function being run is this very program, so the expected task root is the folder it lies
  // in and the expected handler is its file name.
  const std::string self = self_path();
  const std::string folder = std::filesystem::path(self).parent_path().string();
  const std::string handler = std::filesystem::path(self).filename().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Added to the environment of the tool, not handed to the function by an option, to show what
    // the tool passes on and what an option overrides.
    std::map<std::string, std::string> tool_env;
    std::map<std::string, boost::json::value> expected;  // null: unset
  };
  // Each case lists just the variables it is about. In the third, AWS_REGION is ap-south-1 in the
  // tool's environment but the ARN says eu-west-2, so the ARN wins, while TZ has no option against
  // it and stays Europe/Paris. In the last, MINE is set to "first" and then by the file, and the
  // later one holds.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       {},
       {{"AWS_LAMBDA_FUNCTION_NAME", "function"},
        {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
        {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
        {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/function"},
        {"AWS_REGION", "us-east-1"},
        {"AWS_DEFAULT_REGION", "us-east-1"},
        {"LAMBDA_TASK_ROOT", boost::json::value(folder)},
        {"LAMBDA_RUNTIME_DIR", "/var/runtime"},
        {"_HANDLER", boost::json::value(handler)},
        {"TZ", ":UTC"},
        {"AWS_EXECUTION_ENV", nullptr},
        {"MINE", nullptr}}},
      {"the ARN names the function",
       {"--arn", "arn:aws:lambda:eu-central-1:123456789012:function:orders", "--memory", "1024"},
       {},
       {{"AWS_LAMBDA_FUNCTION_NAME", "orders"},
        {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/orders"},
        {"AWS_REGION", "eu-central-1"},
        {"AWS_DEFAULT_REGION", "eu-central-1"},
        {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"}}},
      {"the tool's environment beats a default, an option beats it",
       {"--arn", "arn:aws:lambda:eu-west-2:123456789012:function:orders"},
       {{"AWS_REGION", "ap-south-1"}, {"TZ", "Europe/Paris"}, {"AWS_EXECUTION_ENV", "mine"}},
       {{"AWS_REGION", "eu-west-2"}, {"TZ", "Europe/Paris"}, {"AWS_EXECUTION_ENV", "mine"}}},
      {"--env and --env-file, the later wins, empty values kept",
       {"--env", "MINE=first", "--env-file", env_file, "--env=TZ=:Asia/Tokyo", "--env",
        "AWS_REGION=sa-east-1"},
       {},
       {{"MINE", "from file"}, {"EMPTY", ""}, {"TZ", ":Asia/Tokyo"}, {"AWS_REGION", "sa-east-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.path = LOCAL_INVOKE_PATH;
    options.args = c.args;
    options.args.insert(options.args.end(), {"-e", scratch.write("env.json", "\"env\""), self});
    options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, "invoke"}};
    options.env.insert(c.tool_env.begin(), c.tool_env.end());
    ProcessResult run = test_support::run_process(options);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    boost::json::value env = result(run.out);
    ASSERT_TRUE(env.is_object()) << run.out;
    for (const auto& [name, value] : c.expected) {
      // A null in the table matches a variable the fixture found unset. Names used here have to be
      // in the fixture's own list too, as at throws for a key that isn't in the object.
      EXPECT_EQ(env.at(name), value) << name;
    }
    // The service's stream names: the day, the version and 32 hex digits.
    const std::string stream(env.at("AWS_LAMBDA_LOG_STREAM_NAME").as_string());
    // Ten characters for the date with its slashes, ten for "/[$LATEST]" and 32 for the digits: 52
    // in all. The date and the digits change from run to run, so only the length and the fixed
    // middle are checked.
    EXPECT_EQ(stream.size(), 10 + 10 + 32) << stream;
    EXPECT_EQ(stream.substr(10, 10), "/[$LATEST]") << stream;
  }
}

// Waits up to about five seconds (500 tries, 10 ms apart) for the process to end, and returns
// false if it is still running then. A zombie counts as gone: it has ended and merely waits for
// its parent to collect it, which these tests don't control.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the command name in parentheses, which may itself hold
    // spaces or parentheses, so the last ")" marks its end. The state letter follows one space
    // later: in "123 (sleep) Z 1" the parenthesis is at 10 and the Z at 12. An empty text means
    // that the file couldn't be read because the process is no longer there.
    std::size_t close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A wrapper script that runs the function as its child, next to a process of its own: both end
// with the wrapper, whether the run ends normally or by a timeout.
TEST(ProcessGroup, WhatTheFunctionStartedEndsWithIt) {
  struct Case {
    const char* name;
    const char* event;
    std::vector<std::string> extra;
    int exit_status;
  };
  for (const Case& c : {Case{"after the last invocation", "1", {}, 0},
                        Case{"at a timeout", "\"sleep\"", {"--timeout", "0.5"}, 1}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    // The script leaves a sleep in the background, records its process id and runs the function
    // without exec. The tool's direct child is therefore the shell, with the function and the
    // sleep as its children, and stopping that one process would leave the others running. 300 s
    // is far longer than process_gone waits, so the sleep can't pass the test by ending on its
    // own.
    const std::string wrapper =
        scratch.write("wrapper", "#!/bin/sh\nsleep 300 &\necho $! > \"" + scratch.dir +
                                     "/sleep.pid\"\n\"" + self_path() + "\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"-e", scratch.write("e.json", c.event), wrapper});
    ProcessResult run = run_tool(args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    std::ifstream pid_file(scratch.dir + "/sleep.pid");
    pid_t sleeper = 0;
    // Has to stop the test when no process id was read: sleeper would be 0, and kill with 0
    // signals the caller's whole process group, which includes this test.
    ASSERT_TRUE(pid_file >> sleeper) << run.out;
    EXPECT_TRUE(process_gone(sleeper)) << "the wrapper's other child outlived the run";
    // Cleans up after a failed check so that the sleep doesn't linger for minutes. It asks again
    // first, because the process may have ended in the meantime and its id must not be signalled
    // then.
    if (!process_gone(sleeper)) kill(sleeper, SIGKILL);
  }
}

TEST(JsonOutput, HasOneObjectPerInvocationAndTheSummary) {
  Scratch events;
  ProcessResult run =
      run_tool({"--json", "-e", events.write("partial.json", "\"partial\""), "-e",
                events.write("fail.json", "\"fail\""), "-e",
                events.write("sleep.json", "\"sleep\""), "--timeout=0.5", self_path()});
  // One of the three invocations succeeds, but the error and the timeout are enough for status 1.
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  std::vector<boost::json::value> objects;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    objects.push_back(boost::json::parse(line, ec));
    // Stops at the first line that isn't JSON, since any stray text on standard output would break
    // a program reading it line by line.
    ASSERT_FALSE(ec) << "not JSON: " << line;
  }
  // Three invocations in the order given, then the summary.
  ASSERT_EQ(objects.size(), 4u) << run.out;
  const boost::json::object& first = objects[0].as_object();
  EXPECT_EQ(first.at("requestId"), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(first.at("event"), boost::json::value(events.dir + "/partial.json"));
  EXPECT_EQ(first.at("outcome"), "result");
  EXPECT_EQ(first.at("result"), 1);
  // The text without a newline still becomes one entry of the list, and the entries carry no line
  // ends.
  EXPECT_EQ(first.at("stdout"), boost::json::array{"no line end"});
  ASSERT_EQ(first.at("log").as_array().size(), 1u);
  EXPECT_TRUE(first.at("log").as_array()[0].as_string().ends_with(" about to write half a line"));
  EXPECT_TRUE(first.at("durationMs").is_double());
  const boost::json::object& second = objects[1].as_object();
  EXPECT_EQ(second.at("outcome"), "error");
  EXPECT_EQ(second.at("error"),
            boost::json::parse(R"({"errorMessage":"it went wrong","errorType":"Failure"})"));
  EXPECT_EQ(objects[2].at("outcome"), "timeout");
  EXPECT_EQ(objects[2].at("detail"), "no outcome within 0.500 s; the function was stopped");
  const boost::json::object& summary = objects[3].at("summary").as_object();
  EXPECT_EQ(summary.at("ok"), false);
  EXPECT_EQ(summary.at("invocations"), 3);
  EXPECT_EQ(summary.at("results"), 1);
  EXPECT_EQ(summary.at("errors"), 1);
  EXPECT_EQ(summary.at("timedOut"), 1);
  // The tool's own lines stay off standard output.
  EXPECT_NE(run.err.find("local_invoke: started pid "), std::string::npos) << run.err;
}

// The four events are chosen so that together they bring out every label in the set below:
// "partial" gives stdout, log and result, "fail" gives error, "sleep" gives timeout and "exit"
// gives died, with took beside them.
TEST(TextOutput, LabelsLineUp) {
  Scratch events;
  ProcessResult run = run_tool(
      {"-e", events.write("partial.json", "\"partial\""), "-e",
       events.write("fail.json", "\"fail\""), "-e", events.write("sleep.json", "\"sleep\""), "-e",
       events.write("exit.json", "\"exit\""), "--timeout", "0.5", self_path()});
  std::istringstream lines(run.out);
  std::set<std::string> labels;
  for (std::string line; std::getline(lines, line);) {
    // Lines about an invocation are indented by two spaces; the progress lines and the tool's own
    // messages aren't, and are passed over.
    if (!line.starts_with("  ")) continue;
    // Two spaces and a label padded to seven characters put the separator at offset 9. "timeout"
    // fills the width exactly, so a longer label would fail here.
    EXPECT_EQ(line.find(" | "), 9u) << line;
    // Takes the word between the indent and the next space: in "  took    | " that space is at 6,
    // which gives the four characters "took".
    labels.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  EXPECT_EQ(labels,
            (std::set<std::string>{"stdout", "log", "result", "error", "took", "timeout", "died"}))
      << run.out;
}

TEST(Help, NamesTheDefaults) {
  ProcessResult run = run_tool({"--help"});
  EXPECT_EQ(run.exit_status, 0);
  // Fragments are matched, not the whole text, so the help can be reworded around them, but a
  // changed default has to be changed here as well.
  for (const char* piece :
       {"{\"greeting\":\"hello\",\n", "\"from\":\"local_invoke\"})",
        "arn:aws:lambda:us-east-1:000000000000:function:function)", "(default 128)",
        "deadline (default 3)", "(default 10)", "(default 1)", "(default 127.0.0.1)"}) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << run.out;
  }
}

// Ctrl-C (or SIGTERM) in the middle of an invocation: the function is stopped, the summary
// says what was cut short and the exit status tells the signal.
TEST(StopSignal, StopsTheFunctionAndEndsWithTheSummary) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Scratch scratch;
    // The first event sleeps and the second is never reached, so the summary has one invocation
    // cut short and one not run. The 60 s timeout keeps the deadline from ending the first before
    // the signal does.
    ProcessOptions options;
    options.path = LOCAL_INVOKE_PATH;
    options.args = {"-e",        scratch.write("sleep.json", "\"sleep\""),
                    "-e",        scratch.write("one.json", "1"),
                    "--timeout", "60",
                    self_path()};
    options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, "invoke"}};
    // Started without waiting for its end, because the test has to read the output and send a
    // signal while the tool is running.
    test_support::Process tool(options);
    std::string out;
    // Waits up to about ten seconds for the first invocation to be announced. A signal sent
    // earlier could catch the tool while it is still starting the function, and the output would
    // be different.
    for (int i = 0; i < 1000 && out.find("[1/2]") == std::string::npos; ++i) {
      out = tool.read_stdout_now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(out.find("[1/2]"), std::string::npos) << out;
    // "started pid " is 12 characters long, so this is the offset of the first digit; stoi stops
    // at the first character after the number. The id is kept so that the function can be looked
    // for once the tool has ended.
    const std::size_t pid_at = out.find("started pid ") + 12;
    const pid_t function = std::stoi(out.substr(pid_at));
    // The signal goes to the tool's process alone, whereas Ctrl-C in a terminal reaches the whole
    // foreground group. The function's end therefore has to be the tool's doing.
    kill(tool.pid(), sig);
    ProcessResult run = tool.wait();
    // The shell's convention for a command ended by a signal: 130 for SIGINT, which is 2, and 143
    // for SIGTERM, which is 15.
    EXPECT_EQ(run.exit_status, 128 + sig) << run.out << run.err;
    EXPECT_NE(run.out.find("  stopped | the tool was stopped during the invocation"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(last_line(run.out),
              "local_invoke: FAILED: 2 invocations over the Runtime API: 0 results, 1 cut short by "
              "a stop signal, 1 not run")
        << run.out;
    // The function was in the middle of an hour's sleep, so it can only be gone because it was
    // stopped.
    EXPECT_TRUE(process_gone(function));
  }
}
}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  // This has to come before the tests are set up: a function process that went on to run them
  // would start the tool, which would start this program again. A role that none of the branches
  // knows does fall through to the tests, so a new fixture name needs its branch here.
  if (const char* role = std::getenv(kFixtureVariable); role != nullptr) {
    std::string_view what = role;
    // Sleeping before start is called means that no port is opened and no poll is made, while the
    // process stays alive. The tool has to notice by its start timeout, not by the function's end.
    if (what == "silent") std::this_thread::sleep_for(std::chrono::hours(1));
    if (what == "end-at-start") {
      function_service::log_line("no configuration");
      return 1;
    }
    // Done before start so that the signal is already ignored by the time the function reports
    // itself ready; a SIGTERM sent at that point would otherwise end it.
    if (what == "ignore-sigterm") signal(SIGTERM, SIG_IGN);
    if (what == "invoke" || what == "ignore-sigterm") {
      // Static, so the base context isn't tied to this block and lasts until the process exits.
      static const Context base;
      function_service::start(base, fixture_handler);
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
