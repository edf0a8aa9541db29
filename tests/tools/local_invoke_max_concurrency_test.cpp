// The local invoke tool's --max-concurrency: one function process takes up to N invocations at
// once, in one-shot and in serve mode, and its Runtime API refuses what the service would. The
// functions are this test program run as one (LOCAL_INVOKE_MC_FUNCTION set): "together" answers
// once as many invocations run as AWS_LAMBDA_MAX_CONCURRENCY says, "slow" outlives its deadline,
// and the raw ones speak HTTP to the Runtime API themselves to misbehave.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/start.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"

namespace {

namespace json = boost::json;
using function_service::Context;
using function_service::Result;
using test_support::files_in;
using test_support::ProcessResult;

const char kFixtureVariable[] = "LOCAL_INVOKE_MC_FUNCTION";

// ---- The functions ------------------------------------------------------------------------

std::mutex together_mu;
std::condition_variable together_cv;
int together_arrived = 0;
int together_round = 0;

// A barrier: answers once as many invocations run as the process may run (within a minute),
// with that number, or 0 when they never came together.
Result together(const Context&, std::string_view) {
  const int workers = std::atoi(std::getenv("AWS_LAMBDA_MAX_CONCURRENCY"));
  std::unique_lock<std::mutex> lock(together_mu);
  const int round = together_round;
  bool met = true;
  if (++together_arrived == workers) {
    together_arrived = 0;
    ++together_round;
    together_cv.notify_all();
  } else {
    met = together_cv.wait_for(lock, std::chrono::minutes(1),
                               [&] { return together_round != round; });
  }
  return json::value{{"together", met ? workers : 0}, {"pid", static_cast<int>(getpid())}};
}

// The same across processes: each invocation leaves a file in GATHER_DIR and answers once
// GATHER_COUNT are there, with how many it saw.
Result gathering(const Context& ctx, std::string_view) {
  const std::filesystem::path dir = std::getenv("GATHER_DIR");
  const long want = std::atol(std::getenv("GATHER_COUNT"));
  std::ofstream(dir / ctx.function_context()->request_id) << "here";
  long seen = 0;
  for (int i = 0; i < 6000 && seen < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = std::distance(std::filesystem::directory_iterator(dir), {});
  }
  return json::value{{"together", seen}, {"pid", static_cast<int>(getpid())}};
}

Result slow(const Context& ctx, std::string_view payload) {
  if (payload == "\"slow\"") {
    std::this_thread::sleep_for(ctx.remaining_time() + std::chrono::seconds(1));
  }
  return json::value{{"echo", payload}};
}

int connect_to_runtime_api() {
  const std::string address = std::getenv("AWS_LAMBDA_RUNTIME_API");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port =
      htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + address.find(':') + 1)));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(5);
  return fd;
}

void send_request(int fd, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  std::string request = method + " /2018-06-01/runtime/" + path +
                        " HTTP/1.1\r\nHost: " + std::getenv("AWS_LAMBDA_RUNTIME_API") + "\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(5);
}

struct RawReply {
  std::string status_line;
  std::string request_id;
};

// One reply: its status line and request ID header; the body is read and dropped.
RawReply read_reply(int fd) {
  std::string in;
  char buf[4096];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) _exit(6);
    in.append(buf, n);
  }
  RawReply reply;
  reply.status_line = in.substr(0, in.find("\r\n"));
  std::size_t length = 0;
  std::istringstream head(in.substr(0, end));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i) {
      line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    }
    if (line.starts_with("lambda-runtime-aws-request-id: ")) reply.request_id = line.substr(31);
    if (line.starts_with("content-length: ")) length = std::stoul(line.substr(16));
  }
  for (std::size_t have = in.size() - end - 4; have < length;) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, length - have), 0);
    if (n <= 0) _exit(6);
    have += static_cast<std::size_t>(n);
  }
  return reply;
}

// Misbehaves as `kind` says, then answers the invocation with the status line the misstep got,
// and polls on until it is stopped.
[[noreturn]] void raw_function(std::string_view kind) {
  const bool extra = kind == "extra-poll";
  // Otherwise one poll: the tool stops the function only once it polls again, after its line.
  const int workers = extra ? std::atoi(std::getenv("AWS_LAMBDA_MAX_CONCURRENCY")) + 1 : 1;
  std::vector<pollfd> fds;
  for (int i = 0; i < workers; ++i) {
    fds.push_back({connect_to_runtime_api(), POLLIN, 0});
    send_request(fds.back().fd, "GET", "invocation/next");
  }
  // The tool may take the polls in any order: one is refused, another gets the invocation.
  std::string misstep, id;
  int got = -1;
  while (got < 0 || (extra && misstep.empty())) {
    ::poll(fds.data(), fds.size(), -1);
    for (pollfd& p : fds) {
      if (p.revents == 0 || p.fd < 0) continue;
      RawReply reply = read_reply(p.fd);
      if (reply.request_id.empty()) {
        misstep = reply.status_line;
        p.fd = -1;
      } else {
        got = p.fd;
        id = reply.request_id;
        p.fd = -1;
      }
      break;
    }
  }
  if (kind == "unknown-id") {
    send_request(got, "POST", "invocation/not-" + id + "/response", "{}");
    misstep = read_reply(got).status_line;
  }
  send_request(got, "POST", "invocation/" + id + "/response",
               json::serialize(json::value(misstep)));
  const std::string first = read_reply(got).status_line;
  if (kind == "answered-twice") {
    send_request(got, "POST", "invocation/" + id + "/response", "\"again\"");
    misstep = read_reply(got).status_line;
    std::fprintf(stderr, "%s after %s\n", misstep.c_str(), first.c_str());
  }
  send_request(got, "GET", "invocation/next");
  for (;;) pause();
}

// ---- Helpers ------------------------------------------------------------------------------

ProcessResult local_invoke(std::vector<std::string> args, const std::string& function) {
  test_support::ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = std::move(args);
  options.args.push_back(test_support::self_path());
  options.env = {{"PATH", "/usr/bin:/bin"}, {kFixtureVariable, function}};
  options.timeout = std::chrono::seconds(120);
  return test_support::run_process(options);
}

std::vector<json::object> records(const std::string& out) {
  std::vector<json::object> all;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json::object record = json::parse(line).as_object();
    if (!record.contains("summary")) all.push_back(std::move(record));
  }
  return all;
}

// The reply's body to a POST of `body`; past the minute the gathering function may wait.
std::string curl(const std::string& url, const std::string& body) {
  return test_support::curl({"-X", "POST", "--data-binary", body}, url, std::chrono::seconds(90))
      .body;
}

// ---- Tests --------------------------------------------------------------------------------

// Each run's events are all under way in one process at once: the function answers none until
// it runs as many as it may.
TEST(MaxConcurrency, OneShotRunsItsEventsTogetherInOneProcess) {
  ProcessResult run =
      local_invoke({"--json", "--max-concurrency", "3", "--timeout", "90", "-n", "6"}, "together");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  std::set<std::string> ids;
  for (json::object& r : records(run.out)) {
    EXPECT_EQ(r["outcome"], "result") << r;
    EXPECT_EQ(r["result"].at("together"), 3) << r;
    ids.insert(std::string(r["requestId"].as_string()));
  }
  EXPECT_EQ(ids.size(), 6u) << run.out;
  EXPECT_EQ(run.err.find("started pid"), run.err.rfind("started pid")) << run.err;
}

// A timed-out invocation ends alone: the process lives on, and the one beside it answers.
TEST(MaxConcurrency, ATimeoutEndsOnlyItsOwnInvocation) {
  test_support::Scratch scratch("local_invoke_max_concurrency_test");
  ProcessResult run = local_invoke(
      {"--json", "--max-concurrency", "2", "--timeout", "1", "-e",
       scratch.write("slow.json", "\"slow\""), "-e", scratch.write("fast.json", "\"fast\"")},
      "slow");
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  std::vector<json::object> all = records(run.out);
  ASSERT_EQ(all.size(), 2u) << run.out;
  for (json::object& r : all) {
    if (r["event"].as_string().ends_with("slow.json")) {
      EXPECT_EQ(r["outcome"], "timeout") << r;
    } else {
      EXPECT_EQ(r["outcome"], "result") << r;
    }
  }
  EXPECT_EQ(run.err.find("started pid"), run.err.rfind("started pid")) << run.err;
}

// What the service refuses a function on its Runtime API: a poll past its concurrency, and a
// post for an invocation it does not hold.
TEST(MaxConcurrency, TheRuntimeApiRefusesWhatTheServiceWould) {
  struct Case {
    const char* kind;
    std::string misstep;  // the status line it got
    std::string note;
  } cases[] = {
      {"extra-poll", "HTTP/1.1 403 Forbidden",
       "refused GET /2018-06-01/runtime/invocation/next on the Runtime API: a poll beyond the 2 "
       "invocations the function may have under way"},
      {"unknown-id", "HTTP/1.1 400 Bad Request",
       "the function posted for an invocation that is not under way"},
      {"answered-twice", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ProcessResult run =
        local_invoke({"--json", "--max-concurrency", "2"}, std::string("raw:") + c.kind);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    std::vector<json::object> all = records(run.out);
    ASSERT_EQ(all.size(), 1u) << run.out;
    EXPECT_EQ(all[0]["outcome"], "result");
    EXPECT_EQ(all[0]["result"], c.misstep.c_str());
    EXPECT_NE(run.out.find(c.note), std::string::npos) << run.out;
    if (std::string_view(c.kind) == "answered-twice") {
      EXPECT_NE(run.out.find("HTTP/1.1 400 Bad Request after HTTP/1.1 202 Accepted"),
                std::string::npos)
          << run.out;
    }
  }
}

// Concurrent callers of the serve mode are all under way at once, in as few processes as the
// two options allow: none answers until all four are in.
TEST(MaxConcurrency, ServeAnswersConcurrentCallersFromOneProcess) {
  struct Case {
    const char* processes;
    const char* per_process;
    std::size_t pids;
  } cases[] = {{"1", "4", 1}, {"2", "2", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.processes) + " x " + c.per_process);
    test_support::Scratch scratch(std::string("local_invoke_mc_gather_") + c.processes);
    test_support::Served tool(
        {"--concurrency", c.processes, "--max-concurrency", c.per_process, "--timeout", "90",
         test_support::self_path()},
        {{kFixtureVariable, "gathering"}, {"GATHER_DIR", scratch.dir}, {"GATHER_COUNT", "4"}});
    ASSERT_NE(tool.port(), 0) << tool.out();
    std::vector<std::string> replies(4);
    std::vector<std::thread> callers;
    for (std::string& reply : replies) {
      callers.emplace_back([&] { reply = curl(tool.url() + test_support::invoke_path(), "{}"); });
    }
    for (std::thread& t : callers) t.join();
    std::set<int> pids;
    for (const std::string& reply : replies) {
      json::object answer = json::parse(reply).as_object();
      EXPECT_EQ(answer["together"], 4) << reply;
      pids.insert(static_cast<int>(answer["pid"].as_int64()));
    }
    EXPECT_EQ(pids.size(), c.pids);
    EXPECT_EQ(tool.function_pids().size(), c.pids);
    ProcessResult run = tool.stop();
    EXPECT_NE(run.out.find("4 results"), std::string::npos) << run.out;
  }
}

// A process that takes fewer invocations at once than it may (one poll at a time here) has room
// it cannot use: a second caller is answered by the other, idle, process while the first one's
// invocation is under way, rather than wait for its end.
TEST(MaxConcurrency, ACallerGoesToAnIdleProcessWhileTheBusyOneTakesNoMore) {
  test_support::Scratch scratch("local_invoke_mc_one_poll");
  test_support::Served tool({"--concurrency", "2", "--max-concurrency", "2", "--timeout", "90",
                             test_support::self_path()},
                            {{kFixtureVariable, "gathering-one-poll"},
                             {"GATHER_DIR", scratch.dir},
                             {"GATHER_COUNT", "2"}});
  ASSERT_NE(tool.port(), 0) << tool.out();
  const std::string url = tool.url() + "/2015-03-31/functions/function/invocations";
  std::string first, second;
  std::thread caller([&] { first = curl(url, "{}"); });
  // The second comes once the first is under way, its process busy.
  for (int i = 0; i < 6000 && files_in(scratch.dir) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  second = curl(url, "{}");
  caller.join();
  std::set<int> pids;
  for (const std::string& reply : {first, second}) {
    json::object answer = json::parse(reply).as_object();
    EXPECT_EQ(answer["together"], 2) << reply;
    pids.insert(static_cast<int>(answer["pid"].as_int64()));
  }
  EXPECT_EQ(pids.size(), 2u);
}

// A streamed response's shown lines go with its own invocation, not with the process.
TEST(MaxConcurrency, StreamedPiecesAreShownWithTheirRequestId) {
  test_support::Served tool({"--max-concurrency", "2", STREAM_EXAMPLE_PATH});
  ASSERT_NE(tool.port(), 0) << tool.out();
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      curl(tool.url() + "/2021-11-15/functions/function/response-streaming-invocations", "{}");
    });
  }
  for (std::thread& t : callers) t.join();
  ProcessResult run = tool.stop();
  std::istringstream lines(run.out);
  int pieces = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" piece   | ") == std::string::npos &&
        line.find(" stream  | ") == std::string::npos) {
      continue;
    }
    EXPECT_FALSE(line.starts_with("instance")) << line;
    ++pieces;
  }
  EXPECT_EQ(pieces, 8) << run.out;
}

TEST(MaxConcurrency, AValueOutOfRangeOrWithRpcIsBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--max-concurrency", "0"},
       "local_invoke: --max-concurrency takes a whole number from 1 to 256, not 0"},
      {{"--max-concurrency=257"},
       "local_invoke: --max-concurrency takes a whole number from 1 to 256, not 257"},
      {{"--rpc", "--max-concurrency", "2"},
       "local_invoke: --max-concurrency goes with the Runtime API, not --rpc"},
  };
  for (Case& c : cases) {
    ProcessResult run = local_invoke(c.args, "");
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  if (const char* kind = std::getenv(kFixtureVariable); kind != nullptr && *kind != '\0') {
    const std::string_view k(kind);
    if (k.starts_with("raw:")) raw_function(k.substr(4));
    // It polls for one invocation at a time, whatever the tool allows.
    if (k == "gathering-one-poll") setenv("AWS_LAMBDA_MAX_CONCURRENCY", "1", 1);
    static const Context base;
    function_service::start(base, k == "together"              ? together
                                  : k.starts_with("gathering") ? gathering
                                                               : slow);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
