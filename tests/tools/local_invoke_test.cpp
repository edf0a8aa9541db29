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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"
#include "tests/support/process.h"

namespace {

using function_service::Context;
using function_service::HandlerError;
using function_service::Result;
using test_support::ProcessOptions;
using test_support::ProcessResult;

const char kFixtureVariable[] = "LOCAL_INVOKE_TEST_FUNCTION";

// The test function: the event names what it does.
Result fixture_handler(const Context& ctx, std::string_view payload) {
  if (payload == "\"fail\"") return HandlerError{"it went wrong", "Failure"};
  if (payload == "\"sleep\"") std::this_thread::sleep_for(std::chrono::hours(1));
  if (payload == "\"exit\"") {
    function_service::log_line("giving up on this one");
    _exit(3);
  }
  if (payload == "\"throw\"") throw std::runtime_error("boom");
  if (payload == "\"partial\"") {
    function_service::log_line("about to write half a line");
    std::fputs("no line end", stdout);
    std::fflush(stdout);
    return boost::json::value(1);
  }
  if (payload == "\"context\"") {
    const function_service::FunctionContext* facts = ctx.function_context();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() -
                                                                      Context::Clock::now());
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
  std::fputs("echoing\n", stdout);
  std::fflush(stdout);
  return boost::json::value{{"echo", payload}};
}

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/local_invoke_test.XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir;
};

// Runs the tool; `function` empty means the test function with `fixture` as its variable.
ProcessResult run_tool(std::vector<std::string> args, const std::string& fixture = "invoke") {
  ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = std::move(args);
  options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, fixture}};
  options.timeout = std::chrono::seconds(60);
  return test_support::run_process(options);
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

std::string last_line(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The value printed after "  result | " on the n-th such line.
boost::json::value result(const std::string& out, int n = 0) {
  const std::string label = "  result | ";
  std::size_t at = out.find(label);
  for (int i = 0; i < n && at != std::string::npos; ++i) at = out.find(label, at + 1);
  if (at == std::string::npos) return nullptr;
  at += label.size();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out.substr(at, out.find('\n', at) - at), ec);
  return ec ? boost::json::value("unparsable") : v;
}

struct Mode {
  const char* name;
  std::vector<std::string> flags;
  const char* transport;  // as the summary names it
};

void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.name;
}

class EachTransport : public testing::TestWithParam<Mode> {
 protected:
  std::vector<std::string> with_mode(std::vector<std::string> args) {
    args.insert(args.begin(), GetParam().flags.begin(), GetParam().flags.end());
    return args;
  }
};

INSTANTIATE_TEST_SUITE_P(, EachTransport,
                         testing::Values(Mode{"RuntimeApi", {}, "the Runtime API"},
                                         Mode{"Rpc", {"--rpc"}, "the legacy RPC interface"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachTransport, GreetingAnswersEveryEventAndTheRunEndsCleanly) {
  Scratch events;
  events.write("b.json", "{\"b\":2}");
  events.write("a.json", "{\"a\":1}");
  ProcessResult run =
      run_tool(with_mode({"--events", events.dir, "--repeat", "2", BOOTSTRAP_PATH}));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(count(run.out, "  stdout | Hello world!\n"), 4u) << run.out;
  EXPECT_EQ(count(run.out, "  result | null\n"), 4u) << run.out;
  EXPECT_EQ(count(run.out, "  took   | "), 4u) << run.out;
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
  EXPECT_EQ(run.out.find("  log    | "), std::string::npos) << run.out;
  EXPECT_EQ(last_line(run.out), std::string("local_invoke: OK: 4 invocations over ") +
                                    GetParam().transport + ": 4 results");
  EXPECT_EQ(run.err, "");
}

TEST_P(EachTransport, EventsComeFromFilesStandardInputOrTheSample) {
  Scratch events;
  const std::string file = events.write("one.json", "\"from a file\"");
  const std::string tool = LOCAL_INVOKE_PATH;
  ProcessOptions options;
  options.path = "/bin/sh";
  std::string flags;
  for (const std::string& f : GetParam().flags) flags += f + " ";
  // Standard input between two files, then the sample when no event is named.
  options.args = {"-c",
                  "printf '\"from stdin\"' | \"$0\" " + flags + "-e \"$1\" -e - -e \"$1\" \"$2\"" +
                      " && \"$0\" " + flags + "\"$2\"",
                  tool, file, self_path()};
  options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, "invoke"}};
  ProcessResult run = test_support::run_process(options);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(result(run.out, 0), boost::json::parse(R"({"echo":"\"from a file\""})")) << run.out;
  EXPECT_EQ(result(run.out, 1), boost::json::parse(R"({"echo":"\"from stdin\""})")) << run.out;
  EXPECT_EQ(result(run.out, 2), boost::json::parse(R"({"echo":"\"from a file\""})")) << run.out;
  EXPECT_NE(run.out.find("[2/3] standard input"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[1/1] sample event"), std::string::npos) << run.out;
  EXPECT_EQ(result(run.out, 3).at("echo").as_string().find("{"), 0u) << run.out;
  EXPECT_EQ(count(run.out, "  stdout | echoing\n"), 4u) << run.out;
}

TEST_P(EachTransport, OutputIsShownWithTheInvocationThatWroteIt) {
  Scratch events;
  ProcessResult run = run_tool(with_mode({"-e", events.write("partial.json", "\"partial\""), "-e",
                                          events.write("plain.json", "2"), self_path()}));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::vector<std::string> in_order = {"[1/2] ",
                                             "  log    | ",
                                             " about to write half a line\n",
                                             "  stdout | no line end\n",
                                             "  result | 1\n",
                                             "[2/2] ",
                                             "  stdout | echoing\n",
                                             "  result | {\"echo\":\"2\"}\n"};
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    std::size_t found = run.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece << "\n"
                                        << run.out;
    at = found + piece.size();
  }
}

TEST_P(EachTransport, InvocationFactsReachTheFunction) {
  Scratch events;
  ProcessResult run = run_tool(
      with_mode({"-e", events.write("e.json", "\"context\""), "--timeout", "7", "--arn",
                 "arn:aws:lambda:eu-west-1:123456789012:function:mine", "--trace-id",
                 "Root=1-5e1b4151-5ac6c58f5e2d4d1e9e1c5f3a;Sampled=1", "--client-context",
                 "{ \"client\": {\"app_title\": \"demo\"} }", "--cognito-identity-id",
                 "eu-west-1:abc", "--cognito-identity-pool-id", "eu-west-1:pool", self_path()}));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  boost::json::value facts = result(run.out);
  ASSERT_TRUE(facts.is_object()) << run.out;
  EXPECT_EQ(facts.at("request_id"), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(facts.at("arn"), "arn:aws:lambda:eu-west-1:123456789012:function:mine");
  EXPECT_EQ(facts.at("trace"), "Root=1-5e1b4151-5ac6c58f5e2d4d1e9e1c5f3a;Sampled=1");
  EXPECT_EQ(facts.at("app_title"), "demo");
  EXPECT_EQ(facts.at("identity_id"), "eu-west-1:abc");
  EXPECT_EQ(facts.at("identity_pool_id"), "eu-west-1:pool");
  EXPECT_EQ(facts.at("function_name"), "local");
  // The deadline is the timeout ahead of the hand-out: well beyond the 3 s default, not past 7 s.
  std::int64_t left = facts.at("deadline_in_ms").to_number<std::int64_t>();
  EXPECT_GT(left, 3000) << run.out;
  EXPECT_LE(left, 7000) << run.out;
}

// The tool passes on a client context that is not JSON: the function must be the one to say so.
TEST_P(EachTransport, ClientContextThatIsNotJsonReachesTheFunctionAsItIs) {
  ProcessResult run = run_tool(with_mode({"--client-context", "{not json", BOOTSTRAP_PATH}));
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("  error  | {\"errorMessage\":"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"errorType\":\"SyntaxError\"}"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Hello world!"), std::string::npos) << run.out;
}

// As an emulator would: the wrapper is given the executable, becomes the function, and is the
// process the tool restarts and stops.
TEST_P(EachTransport, AWrapperStartsTheFunctionEachTime) {
  Scratch scratch;
  const std::string wrapper =
      scratch.write("wrapper", "#!/bin/sh\necho \"wrapped $# $1\" >&2\nexec \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ProcessResult run =
      run_tool(with_mode({"--wrapper", wrapper, "-e", scratch.write("exit.json", "\"exit\""), "-e",
                          scratch.write("one.json", "1"), self_path()}));
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  // Started twice: at first, and after the function died during the first invocation.
  EXPECT_EQ(count(run.out, "  log    | wrapped 1 " + self_path() + "\n"), 2u) << run.out;
  EXPECT_EQ(result(run.out), boost::json::parse(R"({"echo":"1"})")) << run.out;
  EXPECT_NE(run.out.find("stopped the function with SIGTERM while it waited"), std::string::npos)
      << run.out;
}

TEST_P(EachTransport, AFunctionThatOutlivesSigtermIsKilled) {
  ProcessResult run = run_tool(with_mode({self_path()}), "ignore-sigterm");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("local_invoke: stopped the function with SIGTERM while it waited for the "
                         "next invocation (killed by SIGKILL)\n"),
            std::string::npos)
      << run.out;
}

struct FailureCase {
  const char* name;
  const char* event;
  std::vector<std::string> extra;  // more options
  // Pieces the output must hold, for both transports and for each.
  std::vector<std::string> both, api_only, rpc_only;
  std::string summary_api, summary_rpc;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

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
  const bool rpc = !mode.flags.empty();
  std::vector<std::string> pieces = c.both;
  for (const std::string& p : rpc ? c.rpc_only : c.api_only) pieces.push_back(p);
  for (const std::string& piece : pieces) {
    EXPECT_NE(run.out.find(piece), std::string::npos) << "missing: " << piece << "\n" << run.out;
  }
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
                {R"(  error  | {"errorMessage":"it went wrong","errorType":"Failure"})"},
                {},
                {},
                "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 error",
                "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 "
                "result, 1 error"},
            FailureCase{"Timeout",
                        "\"sleep\"",
                        {"--timeout", "1"},
                        {"  timeout| no outcome within 1.000 s; the function was stopped", "[2/2]"},
                        {},
                        {},
                        "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 "
                        "timed out",
                        "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 "
                        "result, 1 timed out"},
            FailureCase{"DeathDuringTheInvocation",
                        "\"exit\"",
                        {},
                        {"  died   | the function ended (exit status 3) during the invocation; its "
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
                {R"(  error  | {"errorMessage":"boom","errorType":"runtime_error")"},
                {"  died   | the function ended (exit status 1) between invocations; its last "
                 "log line: ",
                 "calling the handler function resulted in a panic, the process should exit"},
                {"  note   | the function asks to be stopped (ShouldExit)"},
                "local_invoke: FAILED: 2 invocations over the Runtime API: 1 result, 1 error; the "
                "function died 1 time",
                "local_invoke: FAILED: 2 invocations over the legacy RPC interface: 1 result, 1 "
                "error"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

struct BadInputCase {
  const char* name;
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
  scratch.write("not_executable", "#!/bin/sh\n");
  std::filesystem::create_directory(scratch.dir + "/empty");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "@self") {
      args.push_back(self_path());
    } else if (a.starts_with("@dir")) {
      args.push_back(scratch.dir + a.substr(4));
    } else {
      args.push_back(a);
    }
  }
  std::string message = c.message;
  if (std::size_t at = message.find("@dir"); at != std::string::npos) {
    message.replace(at, 4, scratch.dir);
  }
  ProcessResult run = run_tool(args, c.fixture);
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  const std::string expected = "local_invoke: " + message + "\n";
  const std::size_t star = expected.find('*');
  if (star == std::string::npos) {
    EXPECT_EQ(run.err, expected) << run.out;
  } else {
    EXPECT_TRUE(run.err.starts_with(expected.substr(0, star))) << run.err;
    EXPECT_TRUE(run.err.ends_with(expected.substr(star + 1))) << run.err;
  }
  EXPECT_EQ(count(run.err, "\n"), 1u);
}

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
                     "unknown option --colour (see --help)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  if (const char* role = std::getenv(kFixtureVariable); role != nullptr) {
    std::string_view what = role;
    if (what == "silent") std::this_thread::sleep_for(std::chrono::hours(1));
    if (what == "end-at-start") {
      function_service::log_line("no configuration");
      return 1;
    }
    if (what == "ignore-sigterm") signal(SIGTERM, SIG_IGN);
    if (what == "invoke" || what == "ignore-sigterm") {
      static const Context base;
      function_service::start(base, fixture_handler);
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
