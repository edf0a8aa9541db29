// The local invoke tool's endpoint (--serve) and the processes it starts: no function holds a
// descriptor of the tool's, and however the tool ends its functions end with it and its port is
// free. The function is this test program run as one (LOCAL_INVOKE_SERVE_END_TEST_FUNCTION set).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/start.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using function_service::Context;
using function_service::Result;
using test_support::invoke_request;
using test_support::ProcessResult;
using test_support::RawConnection;
using test_support::Served;

// Runs the serving tool as a child process, sends it raw invocation requests and reads /proc to
// learn which descriptors and processes it and its functions hold. One executable plays both
// sides: the tests set this variable in the environment given to Served, and main then becomes the
// function instead of the test runner. One test, run per transport, compares the open sockets of
// the tool with those of its functions; the other ends the tool with a signal, waits for its
// function to go and starts a second tool on the same port.
const char kFixtureVariable[] = "LOCAL_INVOKE_SERVE_END_TEST_FUNCTION";

// The payload is compared as raw JSON text, so the quotes belong to the match. _exit ends the
// process in the middle of the invocation, with no result sent, which the caller sees as an
// Unhandled error.
Result fixture_handler(const Context&, std::string_view payload) {
  if (payload == "\"exit\"") _exit(3);
  return boost::json::value("ok");
}

// A socket's link reads like "socket:[12345]", the number being its inode, so two processes that
// share one socket give equal strings. A process that has gone yields an empty set.
std::set<std::string> socket_inodes(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A descriptor may close between the listing and this read. Its error is kept apart from ec,
    // which would end the walk.
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:")) inodes.insert(target);
  }
  return inodes;
}

// The descriptors of the tool above standard error that lack close-on-exec.
std::vector<std::string> inheritable(int pid) {
  std::vector<std::string> found;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    if (fd <= 2) continue;
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints the flags in octal: "flags:\t02000002" parses from offset 6, past the
      // tab, and has the close-on-exec bit 02000000 set, so it is not reported.
      const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      if ((flags & 02000000) == 0) {
        std::error_code link_ec;
        found.push_back(
            std::to_string(fd) + " -> " +
            std::filesystem::read_symlink(dir + "/../fd/" + std::to_string(fd), link_ec).string());
      }
    }
  }
  return found;
}

struct Transport {
  const char* name;
  std::vector<std::string> flags;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Transport's namespace.
void PrintTo(const Transport& t, std::ostream* os) {
  *os << t.name;
}

class ServeDescriptors : public testing::TestWithParam<Transport> {};

// The name becomes the end of the test's name, as in NoFunctionHoldsASocketOfTheTool/Rpc, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, ServeDescriptors,
                         testing::Values(Transport{"RuntimeApi", {}}, Transport{"Rpc", {"--rpc"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every descriptor of the tool is close-on-exec, so a function, a replacement started while a
// caller keeps its connection open among them, holds no port or connection of the tool's.
TEST_P(ServeDescriptors, NoFunctionHoldsASocketOfTheTool) {
  std::vector<std::string> args = GetParam().flags;
  args.insert(args.end(), {"--concurrency", "2", test_support::self_path()});
  Served served(args, {{kFixtureVariable, "1"}});
  ASSERT_NE(served.port(), 0) << served.out();
  RawConnection kept(served.port());
  kept.send(invoke_request(served.port()));
  EXPECT_EQ(kept.read_reply().status, 200);
  RawConnection other(served.port());
  other.send(invoke_request(served.port(), "\"exit\""));
  RawConnection::Reply died = other.read_reply();
  EXPECT_EQ(died.headers["x-amz-function-error"], "Unhandled") << died.body;
  ASSERT_TRUE(served.wait_for("local_invoke: started pid ") && [&] {
    for (int i = 0; i < 6000 && served.function_pids().size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return served.function_pids().size() == 3;
  }()) << served.out();
  kept.send(invoke_request(served.port()));
  EXPECT_EQ(kept.read_reply().status, 200);
  EXPECT_EQ(inheritable(served.pid()), std::vector<std::string>());
  const std::set<std::string> tools = socket_inodes(served.pid());
  EXPECT_FALSE(tools.empty());
  for (int pid : served.function_pids()) {
    for (const std::string& inode : socket_inodes(pid)) {
      EXPECT_EQ(tools.count(inode), 0u) << "function " << pid << " holds " << inode;
    }
  }
}

// The state letter follows the command name, which may itself hold spaces and parentheses, so the
// last ')' is sought: "42 (a) b) Z 1" gives Z. A zombie counts as gone, since it has already
// released its descriptors and only waits to be reaped.
bool gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// However the tool ends, the terminal closing or SIGKILL among them, its function ends with it
// and the port is free for the next run.
TEST(ServeEnd, TheFunctionEndsWithTheToolAndThePortIsFreeAgain) {
  struct Case {
    const char* name;
    int sig;
    int exit_status;
  };
  const std::vector<Case> cases = {{"the terminal closed", SIGHUP, 0}, {"killed", SIGKILL, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Killed, the tool cannot remove its copy of the function: it is made in the test's folder.
    test_support::Scratch scratch("local_invoke_serve_end_test");
    const std::map<std::string, std::string> env = {{kFixtureVariable, "1"},
                                                    {"TMPDIR", scratch.dir}};
    const int port = local_invoke::free_port();
    auto served =
        std::make_unique<Served>(std::vector<std::string>{test_support::self_path()}, env, port);
    ASSERT_EQ(served->port(), port) << served->out();
    RawConnection kept(port);
    kept.send(invoke_request(port));
    EXPECT_EQ(kept.read_reply().status, 200);
    const std::vector<int> functions = served->function_pids();
    ASSERT_EQ(functions.size(), 1u);
    ProcessResult run = served->stop(c.sig);
    served.reset();
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    if (c.sig == SIGHUP) {
      EXPECT_NE(run.out.find("local_invoke: stopping (SIGHUP)"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("local_invoke: served 1 invocation"), std::string::npos) << run.out;
    }
    for (int i = 0; i < 6000 && !gone(functions[0]); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone(functions[0]));
    EXPECT_TRUE(kept.closed());
    Served again({test_support::self_path()}, env, port);
    ASSERT_EQ(again.port(), port) << again.out();
    RawConnection next(port);
    next.send(invoke_request(port));
    EXPECT_EQ(next.read_reply().status, 200);
  }
}

// A port another program listens on is refused, saying why; the tool is not taken as serving
// because something accepts there.
TEST(ServeEnd, APortAnotherProgramListensOnIsRefused) {
  const int port = local_invoke::free_port();
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 8), 0);
  Served served({test_support::self_path()}, {{kFixtureVariable, "1"}}, port);
  EXPECT_EQ(served.port(), 0) << served.out();
  ProcessResult run = served.stop();
  ::close(other);
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("local_invoke: cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << run.err;
}

}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  // Presence alone decides, even with an empty value, and it is checked before GoogleTest sees the
  // arguments.
  if (std::getenv(kFixtureVariable) != nullptr) {
    static const Context base;
    function_service::start(base, fixture_handler);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
