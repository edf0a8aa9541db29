// The Invoke API semantics of the serve mode (--serve) and the function's Runtime API port, seen
// from curl, raw sockets and the function itself: exact result bytes, the service's bounds, the
// ARN as named, init failures and their error documents, a stop with callers waiting or with a
// function still starting, strangers on the Runtime API port.
// The functions are this test program run as one (LOCAL_INVOKE_SERVE_API_FUNCTION set: "plain"
// or "stream") and the streaming example.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/response_writer.h"
#include "function_service/start.h"
#include "tests/support/last_line.h"
#include "tests/support/output_text.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using test_support::last_line;
using test_support::parsed;

using function_service::Context;
using function_service::HandlerError;
using function_service::ResponseWriter;
using function_service::Result;
using test_support::ProcessResult;
using test_support::Served;

const char kFixtureVariable[] = "LOCAL_INVOKE_SERVE_API_FUNCTION";

std::string raw_exchange(const std::string& address, const std::string& request);

// ---- The functions ------------------------------------------------------------------------

// The error document of the functions' errors of type "Broken" with a message of
// `message_bytes` x's.
std::string error_document(std::size_t message_bytes) {
  return R"({"errorMessage":")" + std::string(message_bytes, 'x') + R"(","errorType":"Broken"})";
}

// Fails while the file INIT_FAILS_WHILE exists, with a message of INIT_ERROR_BYTES bytes if set;
// takes an hour while the file INIT_HOLDS_WHILE exists, once it has made HELD_MARK.
Result init_step() {
  const char* broken = std::getenv("INIT_FAILS_WHILE");
  if (broken != nullptr && std::filesystem::exists(broken)) {
    const char* size = std::getenv("INIT_ERROR_BYTES");
    return HandlerError{size ? std::string(std::stoul(size), 'x') : "not configured", "Broken"};
  }
  const char* slow = std::getenv("INIT_HOLDS_WHILE");
  if (slow != nullptr && std::filesystem::exists(slow)) {
    std::ofstream(std::getenv("HELD_MARK")) << "held";
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return Result();
}

Result plain_function(const Context& ctx, std::string_view payload) {
  if (payload == "\"context\"") {
    const function_service::FunctionContext* facts = ctx.function_context();
    const char* trace = std::getenv("_X_AMZN_TRACE_ID");
    boost::json::value seen = {{"arn", facts->invoked_function_arn},
                               {"app_title", facts->client_context.client.app_title},
                               {"trace", trace ? trace : ""}};
    if (const char* file = std::getenv("CONTEXT_FILE")) {
      std::ofstream(file) << boost::json::serialize(seen);
    }
    return seen;
  }
  // JSON strings whose encodings are the service's bound, one byte more, and far more; an error
  // document of the bound.
  if (payload == "\"error at the bound\"") {
    return HandlerError{std::string(6291556 - error_document(0).size(), 'x'), "Broken"};
  }
  if (payload == "\"exact\"") return boost::json::value(std::string(6291556 - 2, 'x'));
  if (payload == "\"over\"") return boost::json::value(std::string(6291557 - 2, 'x'));
  if (payload == "\"huge\"") return boost::json::value(std::string(70 << 20, 'x'));
  if (payload == "\"hold\"") {
    std::ofstream(std::getenv("HELD_MARK")) << "held";
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (payload == "\"exit\"") {
    // Some memory first, for the report's peak.
    std::vector<char> used(48 << 20, 1);
    std::fprintf(stderr, "giving up after %zu bytes\n", used.size());
    _exit(3);
  }
  // A request of the function's own to its Runtime API, the event naming extra header lines.
  if (payload.starts_with("\"probe:")) {
    std::string headers(payload.substr(7, payload.size() - 8));
    for (std::size_t at; (at = headers.find("\\n")) != std::string::npos;) {
      headers.replace(at, 2, "\r\n");
    }
    const std::string reply =
        raw_exchange(std::getenv("AWS_LAMBDA_RUNTIME_API"),
                     "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\n" + headers + "\r\n");
    return boost::json::value(reply.substr(0, reply.find("\r\n")));
  }
  return boost::json::value{{"echo", payload}};
}

Result stream_function(std::string_view payload, ResponseWriter& out) {
  if (payload == "\"bytes\"") {
    out.write(std::string_view("nul \0, ff \xff, backslash \\, line\n", 32));
    out.flush();
    out.write("\xc3\xa9");
    return Result();
  }
  if (payload == "\"flood\"") {
    for (;;) {
      out.write(std::string(16 << 10, 'x'));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (payload == "\"long type\"") {
    out.write("first\n");
    out.flush();
    return HandlerError{"named at length", std::string(5000, 'T')};
  }
  if (payload == "\"die\"") {
    out.write("first\n");
    out.flush();
    _exit(3);
  }
  out.write("only piece\n");
  return Result();
}

// ---- Helpers ------------------------------------------------------------------------------

using test_support::self_path;

struct Scratch : test_support::Scratch {
  Scratch() : test_support::Scratch("local_invoke_serve_api_test") {}
};

// One request and whatever comes back until the peer closes or a second of silence.
std::string raw_exchange(const std::string& address, const std::string& request) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    timeval patience{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  }
  close(fd);
  return got;
}

using Reply = test_support::CurlReply;

// A POST of `body` with curl; `headers` as "Name: value".
Reply curl(const std::string& url, const std::string& body,
           const std::vector<std::string>& headers = {}) {
  Scratch scratch;
  std::vector<std::string> args = {"-X", "POST", "--data-binary",
                                   "@" + scratch.write("body", body)};
  for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
  return test_support::curl(args, url);
}

std::string log_result(const Reply& reply) {
  std::string log;
  if (!function_service::base64_decode(reply.header("x-amz-log-result"), log).ok()) return "";
  return log;
}

// The events of an event-stream body: their :event-type and payload.
std::vector<std::pair<std::string, std::string>> events_of(std::string_view body) {
  auto be32 = [](std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
  };
  std::vector<std::pair<std::string, std::string>> events;
  while (body.size() >= 16) {
    const std::uint32_t total = be32(body), headers = be32(body.substr(4));
    if (total < 16 + headers || total > body.size()) break;
    std::string_view h = body.substr(12, headers);
    std::string type;
    while (!h.empty()) {
      const std::size_t name_size = static_cast<unsigned char>(h[0]);
      const std::string_view name = h.substr(1, name_size);
      const std::size_t value_size = static_cast<unsigned char>(h[name_size + 2]) << 8 |
                                     static_cast<unsigned char>(h[name_size + 3]);
      if (name == ":event-type") type = h.substr(name_size + 4, value_size);
      h.remove_prefix(name_size + 4 + value_size);
    }
    events.emplace_back(type, body.substr(12 + headers, total - 16 - headers));
    body.remove_prefix(total);
  }
  return events;
}

std::string invoke_url(const Served& tool, const std::string& name = "function") {
  return tool.url() + test_support::invoke_path(name);
}

std::string stream_url(const Served& tool) {
  return tool.url() + "/2021-11-15/functions/function/response-streaming-invocations";
}

// The Runtime API address the tool's first function was given.
std::string runtime_api(Served& tool) {
  const std::vector<int> pids = tool.function_pids();
  if (pids.empty()) return "";
  std::ifstream environ("/proc/" + std::to_string(pids.front()) + "/environ");
  for (std::string var; std::getline(environ, var, '\0');) {
    if (var.starts_with("AWS_LAMBDA_RUNTIME_API=")) return var.substr(23);
  }
  return "";
}

// The tool's callers' connections whose bytes it has read, from /proc/net/tcp.
int connections_read(const Served& tool) {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", tool.port());
  std::ifstream table("/proc/net/tcp");
  int n = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    n += local.ends_with(port) && state == "01" && queues.ends_with(":00000000");
  }
  return n;
}

// ---- Tests --------------------------------------------------------------------------------

struct Transport {
  const char* name;
  std::vector<std::string> flags;
  bool rpc;
};

void PrintTo(const Transport& t, std::ostream* os) {
  *os << t.name;
}

class ServeInit : public testing::TestWithParam<Transport> {};

// A plain Invoke gets the result's bytes exactly as the function sent them, streamed or not,
// up to the service's bound, past which it gets the service's size error; the function lives on.
// An error document, of an invocation or of an init, is answered whole likewise. The text report
// shows a document's first 4 KiB, whichever kind it is.
TEST(ServeResults, ArriveExactlyWithinTheServicesBound) {
  Scratch scratch;
  const std::string broken = scratch.write("broken", "");
  Served plain({"--timeout", "30", self_path()}, {{kFixtureVariable, "plain"}});
  Served rpc({"--rpc", "--timeout", "30", self_path()}, {{kFixtureVariable, "plain"}});
  Served stream({self_path()}, {{kFixtureVariable, "stream"}});
  Served example({STREAM_EXAMPLE_PATH});
  Served shared({"--max-concurrency", "2", "--timeout", "30", self_path()},
                {{kFixtureVariable, "plain"}});
  Served init_fails({self_path()},
                    {{kFixtureVariable, "plain"},
                     {"INIT_FAILS_WHILE", broken},
                     {"INIT_ERROR_BYTES", std::to_string(6291556 - error_document(0).size())}});
  ASSERT_TRUE(plain.port() != 0 && rpc.port() != 0 && stream.port() != 0 && example.port() != 0 &&
              shared.port() != 0 && init_fails.port() != 0)
      << plain.out() << stream.out();
  const std::string too_large =
      R"({"errorMessage":"Response payload size exceeded maximum allowed payload size )"
      R"((6291556 bytes).","errorType":"Function.ResponseSizeTooLarge"})";
  const std::string result_at_the_bound = "\"" + std::string(6291554, 'x') + "\"";
  const std::string error_at_the_bound = error_document(6291556 - error_document(0).size());
  const auto first_4_kib = [](const std::string& document) {
    return document.substr(0, 4096) + "...";
  };
  const auto tail = [](const std::string& out) {
    return out.substr(out.size() - std::min<std::size_t>(out.size(), 600));
  };
  struct Case {
    const char* name;
    Served& tool;
    std::string event;
    std::string body;  // exactly
    bool error;
    std::string shown;  // the report's line after the request ID, "" unchecked
  };
  const std::string head = R"({"statusCode":200,"headers":{"content-type":"text/plain"},)"
                           R"("cookies":["visited=1; Path=/"]})";
  const std::vector<Case> cases = {
      {"pieces", example, R"({"pieces":2})", "piece 1 of 2\npiece 2 of 2\n", false, ""},
      {"function URL answer", example, R"({"pieces":1,"url":true})",
       head + std::string(8, '\0') + "piece 1 of 1\n", false, ""},
      {"any bytes", stream, "\"bytes\"",
       std::string("nul \0, ff \xff, backslash \\, line\n", 32) + "\xc3\xa9", false, ""},
      {"streamed past the bound", example, R"({"size":6291557})", too_large, true, ""},
      {"exactly the bound", plain, "\"exact\"", result_at_the_bound, false,
       "result  | " + first_4_kib(result_at_the_bound)},
      {"a byte more", plain, "\"over\"", too_large, true, "error   | " + too_large},
      {"past what a post may hold", plain, "\"huge\"", too_large, true, ""},
      {"after it", plain, "7", R"({"echo":"7"})", false, "result  | {\"echo\":\"7\"}"},
      {"a byte more, several at once", shared, "\"over\"", too_large, true, ""},
      {"an error at the bound", plain, "\"error at the bound\"", error_at_the_bound, true,
       "error   | " + first_4_kib(error_at_the_bound)},
      {"an error at the bound, over RPC", rpc, "\"error at the bound\"", error_at_the_bound, true,
       "error   | " + first_4_kib(error_at_the_bound)},
      {"an init error at the bound", init_fails, "1", error_at_the_bound, true,
       "error   | " + first_4_kib(error_at_the_bound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = curl(invoke_url(c.tool), c.event);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body == c.body, true) << reply.body.substr(0, 300) << tail(c.tool.out());
    EXPECT_EQ(reply.header("x-amz-function-error"), c.error ? "Unhandled" : "(none)");
    if (!c.shown.empty()) {
      // The whole line: a document shown whole would go on past the marker.
      EXPECT_TRUE(c.tool.wait_for(reply.header("x-amzn-requestid") + " " + c.shown + "\n"))
          << tail(c.tool.out());
    }
  }
  ProcessResult run = plain.stop();
  EXPECT_EQ(last_line(run.out),
            "local_invoke: served 5 invocations on 1 instance over the Runtime API: 2 results, 3 "
            "errors")
      << tail(run.out);
}

// A streamed error's type comes in a trailer, which may be long: the report's line shows its
// first bytes, as it does a document's.
TEST(ServeResults, ALongErrorTypeIsShownCut) {
  Served stream({self_path()}, {{kFixtureVariable, "stream"}});
  ASSERT_NE(stream.port(), 0) << stream.out();
  Reply reply = curl(invoke_url(stream), "\"long type\"");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(stream.wait_for(reply.header("x-amzn-requestid") + " type    | " +
                              std::string(256, 'T') + "...\n"))
      << stream.out().substr(0, 2000);
}

// --json carries a result that is not JSON as a string when it is UTF-8, else in base64.
TEST(ServeResults, JsonOutputCarriesTheExactBytes) {
  const std::string bytes = std::string("nul \0, ff \xff, backslash \\, line\n", 32) + "\xc3\xa9";
  std::string encoded;
  function_service::base64_encode(bytes, encoded);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string event, member, value;
  };
  const std::vector<Case> cases = {
      {"UTF-8", {}, R"({"pieces":2})", "resultText", "piece 1 of 2\npiece 2 of 2\n"},
      {"other bytes", {{kFixtureVariable, "stream"}}, "\"bytes\"", "resultBase64", encoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served tool({"--json", c.env.empty() ? STREAM_EXAMPLE_PATH : self_path()}, c.env,
                local_invoke::free_port());
    ASSERT_NE(tool.port(), 0) << tool.out();
    EXPECT_EQ(curl(invoke_url(tool), c.event).status, 200);
    ProcessResult run = tool.stop();
    boost::json::value record = parsed(run.out.substr(0, run.out.find('\n')));
    ASSERT_TRUE(record.is_object()) << run.out;
    EXPECT_EQ(record.at("outcome"), "result") << run.out;
    EXPECT_TRUE(record.at("result").is_null()) << run.out;
    const boost::json::value* carried = record.as_object().if_contains(c.member);
    ASSERT_NE(carried, nullptr) << run.out;
    EXPECT_EQ(*carried, boost::json::value(c.value)) << run.out;
  }
}

// The function is told the ARN the caller used, qualifier and all; a conflict of two qualifiers
// is the caller's error; only synchronous calls carry a client context.
TEST(ServeNames, TheFunctionIsToldTheArnAsNamed) {
  Scratch scratch;
  const std::string seen = scratch.dir + "/seen";
  Served tool({self_path()}, {{kFixtureVariable, "plain"}, {"CONTEXT_FILE", seen}});
  ASSERT_NE(tool.port(), 0) << tool.out();
  const std::string arn = "arn:aws:lambda:us-east-1:000000000000:function:function";
  struct Case {
    const char* name;
    std::string path_name, query;
    int status;
    std::string told;  // the ARN the function saw, or the reply's message
  };
  const std::vector<Case> cases = {
      {"bare", "function", "", 200, arn},
      {"qualified name", "function:$LATEST", "", 200, arn + ":$LATEST"},
      {"qualifier parameter", "function", "?Qualifier=%24LATEST", 200, arn + ":$LATEST"},
      {"qualified ARN", arn + ":$LATEST", "", 200, arn + ":$LATEST"},
      {"partial ARN", "000000000000:function:function", "", 200, arn},
      {"both, alike", "function:$LATEST", "?Qualifier=%24LATEST", 200, arn + ":$LATEST"},
      {"both, unlike", "function:1", "?Qualifier=2", 400,
       "The derived qualifier from the function name does not match the specified qualifier."},
      {"another version", "function:1", "?Qualifier=1", 404, "Function not found: " + arn + ":1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = curl(invoke_url(tool, c.path_name) + c.query, "\"context\"");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    boost::json::value body = parsed(reply.body);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.at(c.status == 200 ? "arn" : "message"), boost::json::value(c.told));
  }
  const std::string context = "X-Amz-Client-Context: " + [] {
    std::string out;
    function_service::base64_encode(R"({"client":{"app_title":"demo"}})", out);
    return out;
  }();
  Reply sync = curl(invoke_url(tool), "\"context\"", {context});
  EXPECT_EQ(parsed(sync.body).at("app_title"), "demo") << sync.body;
  std::filesystem::remove(seen);
  Reply event = curl(invoke_url(tool), "\"context\"", {context, "X-Amz-Invocation-Type: Event"});
  EXPECT_EQ(event.status, 202);
  ASSERT_TRUE(tool.wait_for(" invoke  | Event on instance 1")) << tool.out();
  tool.stop();  // the Event has run by the time the function waits again
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(parsed(text).at("app_title"), "") << text;
}

// Trace roots are random: two runs in the same second never share one.
TEST(ServeNames, TraceRootsDifferBetweenRuns) {
  std::vector<std::string> roots;
  for (int run = 0; run < 2; ++run) {
    Served tool({self_path()}, {{kFixtureVariable, "plain"}});
    ASSERT_NE(tool.port(), 0) << tool.out();
    Reply reply = curl(invoke_url(tool), "\"context\"");
    roots.push_back(std::string(parsed(reply.body).at("trace").as_string()));
    EXPECT_TRUE(
        std::regex_match(roots.back(), std::regex("Root=1-[0-9a-f]{8}-[0-9a-f]{24};Sampled=0")))
        << roots.back();
  }
  EXPECT_NE(roots[0], roots[1]);
}

// An init that fails keeps the endpoint up: each invocation is answered with the init's error
// and tries it again, so the first one after the fix runs; after a crash too.
TEST_P(ServeInit, AFailedInitIsAnsweredAndTriedAgainPerInvocation) {
  Scratch scratch;
  const std::string broken = scratch.write("broken", "");
  std::vector<std::string> args = GetParam().flags;
  args.push_back(self_path());
  Served tool(args, {{kFixtureVariable, "plain"}, {"INIT_FAILS_WHILE", broken}});
  ASSERT_NE(tool.port(), 0) << tool.out();
  const std::string error = GetParam().rpc ? "Runtime.ExitError" : "Broken";
  for (int i = 0; i < 2; ++i) {
    Reply failed = curl(invoke_url(tool), "1");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.header("x-amz-function-error"), "Unhandled");
    EXPECT_EQ(parsed(failed.body).at("errorType"), boost::json::value(error)) << failed.body;
  }
  std::filesystem::remove(broken);
  EXPECT_EQ(curl(invoke_url(tool), "2").body, R"({"echo":"2"})");
  // A crash, and a replacement whose init fails: not tried ahead of the next call, which finds
  // the function fixed.
  scratch.write("broken", "");
  EXPECT_EQ(curl(invoke_url(tool), "\"exit\"").header("x-amz-function-error"), "Unhandled");
  ASSERT_TRUE(tool.wait_for("the next invocation starts it again")) << tool.out();
  std::filesystem::remove(broken);
  EXPECT_EQ(curl(invoke_url(tool), "3").body, R"({"echo":"3"})");
  ProcessResult run = tool.stop();
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_NE(last_line(run.out).find("; its init failed 2 times"), std::string::npos) << run.out;
}

// An init's error document is kept up to the service's bound, and the invocation gets it whole;
// one past the bound is not kept, and the invocation gets the function's end instead.
TEST(ServeInitErrors, ADocumentPastTheBoundIsNotKept) {
  Scratch scratch;
  const std::string broken = scratch.write("broken", "");
  const std::size_t framing = error_document(0).size();
  struct Case {
    const char* name;
    std::size_t message_bytes;
    bool kept;
    std::string shown, counted;
  };
  const std::vector<Case> cases = {
      {"exactly the bound", 6291556 - framing, true, "init    | {\"errorMessage\":\"xxx",
       "1 error"},
      {"a byte more", 6291557 - framing, false, "init    | (an error document too large to keep)",
       "1 lost to the function's end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served tool({self_path()}, {{kFixtureVariable, "plain"},
                                {"INIT_FAILS_WHILE", broken},
                                {"INIT_ERROR_BYTES", std::to_string(c.message_bytes)}});
    ASSERT_NE(tool.port(), 0) << tool.out();
    // The function logs its message: more than a pipe holds.
    Reply reply = curl(invoke_url(tool), "1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("x-amz-function-error"), "Unhandled");
    if (c.kept) {
      EXPECT_EQ(reply.body == error_document(c.message_bytes), true) << reply.body.substr(0, 300);
    } else {
      boost::json::value body = parsed(reply.body);
      ASSERT_TRUE(body.is_object()) << reply.body.substr(0, 300);
      EXPECT_EQ(body.at("errorType"), "Runtime.ExitError");
      EXPECT_NE(std::string(body.at("errorMessage").as_string())
                    .find(" Error: Runtime exited with error: exit status 1"),
                std::string::npos)
          << reply.body;
    }
    ProcessResult run = tool.stop();
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_EQ(last_line(run.out),
              "local_invoke: served 1 invocation on 1 instance over the "
              "Runtime API: 0 results, " +
                  c.counted + "; its init failed 1 time");
  }
}

INSTANTIATE_TEST_SUITE_P(, ServeInit,
                         testing::Values(Transport{"RuntimeApi", {}, false},
                                         Transport{"Rpc", {"--rpc"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop with calls under way and waiting: every caller is answered, the Events never run are
// counted, and the log names the path each was made on.
TEST(ServeStop, AnswersEveryCallerAndCountsWhatNeverRan) {
  Scratch scratch;
  const std::string held = scratch.dir + "/held";
  Served tool({"--timeout", "60", self_path()}, {{kFixtureVariable, "plain"}, {"HELD_MARK", held}});
  ASSERT_NE(tool.port(), 0) << tool.out();
  std::vector<Reply> replies(3);
  std::vector<std::thread> callers;
  callers.emplace_back(
      [&] { replies[0] = curl(invoke_url(tool, "function:$LATEST"), "\"hold\""); });
  for (int i = 0; i < 200 && !std::filesystem::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(held)) << tool.out();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(curl(invoke_url(tool), "1", {"X-Amz-Invocation-Type: Event"}).status, 202);
  }
  for (int i = 1; i < 3; ++i) {
    callers.emplace_back([&, i] { replies[i] = curl(invoke_url(tool), "1"); });
  }
  // Stopped once the tool has read all three callers' requests.
  for (int i = 0; i < 400 && connections_read(tool) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult run = tool.stop();
  for (std::thread& t : callers) t.join();
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.header("x-amzn-errortype"), "ServiceException");
  }
  EXPECT_NE(run.out.find("local_invoke: POST /2015-03-31/functions/function:$LATEST/invocations: "
                         "503 ServiceException: the local endpoint stopped during the invocation"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(
      last_line(run.out),
      "local_invoke: served 1 invocation on 1 instance over the Runtime API: 0 results, 1 cut "
      "short by the stop; 2 waiting calls answered 503 at the stop; 2 accepted Event calls "
      "dropped at the stop")
      << run.out;
}

// A stop while an invocation waits on its function's start: the caller is answered as at any
// stop, and the invocation is counted cut short.
TEST(ServeStop, CutsShortAnInvocationWhoseFunctionIsStarting) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* transport;
  };
  const std::vector<Case> cases = {
      {"one at a time", {}, "the Runtime API"},
      {"over RPC", {"--rpc"}, "the legacy RPC interface"},
      {"several at once", {"--max-concurrency", "2"}, "the Runtime API"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const std::string broken = scratch.write("broken", "");
    const std::string slow = scratch.dir + "/slow", held = scratch.dir + "/held";
    std::vector<std::string> args = c.flags;
    args.push_back(self_path());
    // The first start fails, so the invocation starts the function; that start takes its time.
    Served tool(args, {{kFixtureVariable, "plain"},
                       {"INIT_FAILS_WHILE", broken},
                       {"INIT_HOLDS_WHILE", slow},
                       {"HELD_MARK", held}});
    ASSERT_NE(tool.port(), 0) << tool.out();
    scratch.write("slow", "");
    std::filesystem::remove(broken);
    Reply reply;
    std::thread caller([&] { reply = curl(invoke_url(tool), "1"); });
    for (int i = 0; i < 6000 && !std::filesystem::exists(held); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool starting = std::filesystem::exists(held);
    ProcessResult run = tool.stop();
    caller.join();
    ASSERT_TRUE(starting) << run.out;
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.header("x-amzn-errortype"), "ServiceException");
    EXPECT_NE(run.out.find(" stopped | the tool was stopped while the function started"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(last_line(run.out),
              std::string("local_invoke: served 1 invocation on 1 instance over ") + c.transport +
                  ": 0 results, 1 cut short by the stop")
        << run.out;
  }
}

// Only the function's own processes reach its Runtime API, at the address they were given and
// never through a web page: a stranger's poll takes no invocation and a forged result reaches
// no caller.
TEST(ServeRuntimeApi, RefusesWhatTheSandboxWouldNotLetThrough) {
  Served tool({self_path()}, {{kFixtureVariable, "plain"}});
  ASSERT_NE(tool.port(), 0) << tool.out();
  const std::string api = runtime_api(tool);
  ASSERT_FALSE(api.empty());
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> strangers = {
      {"a poll", "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: " + api + "\r\n\r\n"},
      {"a forged result", "POST /2018-06-01/runtime/invocation/x/response HTTP/1.1\r\nHost: " +
                              api + "\r\nContent-Length: 6\r\n\r\n\"fake\""},
  };
  for (const Case& c : strangers) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(raw_exchange(api, c.request).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  }
  // From inside the function: another host, or a browser's headers.
  const std::vector<Case> own = {
      {"another host", "Host: rebind.evil.example:" + api.substr(api.find(':') + 1) + "\\n"},
      {"a web page", "Host: " + api + "\\nOrigin: http://evil.example\\n"},
      {"a page's fetch", "Host: " + api + "\\nSec-Fetch-Site: cross-site\\n"},
  };
  for (const Case& c : own) {
    SCOPED_TRACE(c.name);
    Reply reply = curl(invoke_url(tool), "\"probe:" + c.request + "\"");
    EXPECT_EQ(reply.body, "\"HTTP/1.1 403 Forbidden\"");
  }
  // The real caller has its own result, and the function its own Runtime API.
  EXPECT_EQ(curl(invoke_url(tool), "5").body, R"({"echo":"5"})");
  ProcessResult run = tool.stop();
  EXPECT_EQ(last_line(run.out),
            "local_invoke: served 4 invocations on 1 instance over the Runtime API: 4 results")
      << run.out;
  EXPECT_NE(run.out.find("note    | refused GET /2018-06-01/runtime/invocation/next on the "
                         "Runtime API: a connection from 127.0.0.1:"),
            std::string::npos)
      << run.out;
}

// A streamed reply has one PayloadChunk per piece the function flushed; an invocation cut off
// by its timeout or by the function's end is reported as a plain one would be, and what a
// killed function left unread shows nowhere.
TEST(ServeStreams, PiecesKeepTheirBoundsAndEndingsTheirTexts) {
  Served example({STREAM_EXAMPLE_PATH});
  Served fixture({"--timeout", "1", self_path()}, {{kFixtureVariable, "stream"}});
  ASSERT_TRUE(example.port() != 0 && fixture.port() != 0) << example.out() << fixture.out();
  Reply pieces = curl(stream_url(example), R"({"size":200000})");
  std::vector<std::size_t> sizes;
  for (const auto& [type, payload] : events_of(pieces.body)) {
    if (type == "PayloadChunk") sizes.push_back(payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));

  struct Case {
    const char* name;
    std::string event;
    std::string type, message_piece, log_piece;
  };
  const std::vector<Case> cases = {
      {"timeout", "\"flood\"", "Sandbox.Timedout", "Error: Task timed out after 1.00 seconds",
       " Task timed out after 1.00 seconds\n"},
      {"death", "\"die\"", "Runtime.ExitError", "Error: Runtime exited with error: exit status 3",
       "Error: Runtime exited with error: exit status 3\nRuntime.ExitError\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool streamed : {false, true}) {
      Reply reply = curl(streamed ? stream_url(fixture) : invoke_url(fixture), c.event,
                         {"X-Amz-Log-Type: Tail"});
      std::string type, message, log;
      if (streamed) {
        auto events = events_of(reply.body);
        ASSERT_FALSE(events.empty()) << reply.body;
        boost::json::value complete = parsed(events.back().second);
        ASSERT_TRUE(complete.is_object()) << events.back().second;
        type = complete.at("ErrorCode").as_string();
        message = complete.at("ErrorDetails").as_string();
        EXPECT_TRUE(
            function_service::base64_decode(complete.at("LogResult").as_string(), log).ok());
      } else {
        boost::json::value document = parsed(reply.body);
        ASSERT_TRUE(document.is_object()) << reply.body;
        type = document.at("errorType").as_string();
        message = document.at("errorMessage").as_string();
        log = log_result(reply);
      }
      EXPECT_EQ(type, c.type) << streamed;
      EXPECT_NE(message.find(c.message_piece), std::string::npos) << message;
      EXPECT_NE(log.find(c.log_piece), std::string::npos) << streamed << log;
    }
  }
  Reply after = curl(invoke_url(fixture), "1");
  EXPECT_EQ(after.body, "only piece\n");
  ProcessResult run = fixture.stop();
  // Pieces of the timed-out floods show only before their timeouts' lines.
  for (std::size_t at = run.out.find(" timeout | "); at != std::string::npos;
       at = run.out.find(" timeout | ", at + 1)) {
    const std::string after = run.out.substr(at, run.out.find(" invoke  | ", at) - at);
    EXPECT_EQ(after.find(" piece   | "), std::string::npos) << after;
  }
}

// A function that dies is reported with its peak memory, as one that lives.
TEST(ServeReports, ADeadFunctionsPeakMemoryIsReported) {
  Served tool({self_path()}, {{kFixtureVariable, "plain"}});
  ASSERT_NE(tool.port(), 0) << tool.out();
  Reply died = curl(invoke_url(tool), "\"exit\"", {"X-Amz-Log-Type: Tail"});
  const std::string log = log_result(died);
  std::smatch used;
  ASSERT_TRUE(std::regex_search(log, used, std::regex("Max Memory Used: ([0-9]+) MB"))) << log;
  EXPECT_GE(std::stoi(used[1]), 48) << log;
}
}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  if (const char* kind = std::getenv(kFixtureVariable)) {
    static const Context base;
    if (std::string_view(kind) == "stream") function_service::start(base, stream_function);
    function_service::start(base, init_step, plain_function);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
