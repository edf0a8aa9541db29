// The RPC server in process, with handlers that show what the greeting cannot: calls that
// overlap, calls that block, handlers that fail or end abnormally, replies larger than the
// connection's buffer, peers that stop reading, and the end of accepting.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function_service/handler.h"
#include "rpc/call_threads.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "tests/support/env_scope.h"
#include "tests/support/eventually.h"
#include "tests/support/json_nesting.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using function_service::CallThreads;
using function_service::Context;
using function_service::HandlerError;
using function_service::InvocationRequest;
using function_service::Result;
using function_service::RpcLimits;
using function_service::Status;
using local_invoke::RpcClient;
using local_invoke::RpcReply;
using test_support::eventually;
using test_support::nested;

// Lets handlers wait for each other. The wait is bounded only so that a server which runs calls
// one after another fails the test instead of hanging it.
class Gate {
 public:
  // Enters and waits until `n` callers are inside at once; false if that never happens.
  bool meet(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ >= n; });
  }
  // Blocks until open() is called; false if it never is.
  bool wait_open() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// glibc's getenv reads without the lock that putenv takes, so ThreadSanitizer cannot see a
// value's bytes handed over from the thread that set it: the copy is kept out of its sight, while
// AddressSanitizer still checks every byte.
__attribute__((no_sanitize("thread"))) std::string copy_of(const char* text) {
  std::string copy;
  for (; *text != '\0'; ++text) copy.push_back(*text);
  return copy;
}

// Serves on an ephemeral port on a thread of its own. The handler does what the payload says.
class InProcessServer {
 public:
  explicit InProcessServer(RpcLimits limits = RpcLimits(),
                           CallThreads& threads = CallThreads::shared()) {
    handler_ = [this](const Context&, std::string_view payload) -> Result {
      if (payload == "hold") {  // like "block", counting the calls inside at once
        const int now = ++holding_;
        int most = most_holding_.load();
        while (now > most && !most_holding_.compare_exchange_weak(most, now)) {
        }
        const bool released = gate_.wait_open();
        --holding_;
        if (!released) return HandlerError{"never released", "Stuck"};
        return Result();
      }
      if (payload.starts_with("meet ")) {
        const int n = std::stoi(std::string(payload.substr(5)));
        if (!gate_.meet(n)) return HandlerError{"calls did not overlap", "Serialised"};
        return Result();
      }
      if (payload == "block") {
        if (!gate_.wait_open()) return HandlerError{"never released", "Stuck"};
        return Result();
      }
      if (payload.starts_with("copy trace after ")) {  // "copy trace after MICROSECONDS"
        const char* value = getenv("_X_AMZN_TRACE_ID");
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::stoi(std::string(payload.substr(17)))));
        return Result(boost::json::value(value != nullptr ? copy_of(value) : "<unset>"));
      }
      if (payload == "fail") return HandlerError{"it went wrong", "app::NotFound"};
      if (payload == "throw") throw std::runtime_error("handler blew up");
      if (payload.starts_with("big ")) {  // "big LENGTH CALLS": all CALLS finish together
        std::size_t length = 0;
        int calls = 0;
        std::sscanf(std::string(payload).c_str(), "big %zu %d", &length, &calls);
        if (!gate_.meet(calls)) return HandlerError{"calls did not overlap", "Serialised"};
        return Result(boost::json::value(std::string(length, 'b')));
      }
      return Result();
    };
    Status listening = function_service::listen_rpc("0", &listener_);
    EXPECT_TRUE(listening.ok()) << listening.message();
    port_ = std::stoi(listener_.address.substr(listener_.address.rfind(':') + 1));
    serving_ = std::thread([this, limits, &threads] {
      stopped_ = function_service::serve_rpc(listener_, base_, handler_, limits, threads);
    });
  }

  ~InProcessServer() {
    gate_.open();            // a test that failed early may have left a call blocked
    (void)stop_accepting();  // its status is judged by the tests that stop on purpose
    ::close(listener_.fd);
  }

  // Makes the next accept fail, the way a broken listener would.
  Status stop_accepting() {
    if (serving_.joinable()) {
      ::shutdown(listener_.fd, SHUT_RDWR);
      serving_.join();
    }
    return stopped_;
  }

  std::unique_ptr<RpcClient> connect() { return RpcClient::connect(port_); }
  int port() const { return port_; }
  Gate& gate() { return gate_; }
  int holding() const { return holding_.load(); }
  int most_holding() const { return most_holding_.load(); }

 private:
  Context base_;
  function_service::Handler handler_;
  Gate gate_;
  std::atomic<int> holding_{0};
  std::atomic<int> most_holding_{0};
  function_service::RpcListener listener_;
  int port_ = 0;
  std::thread serving_;
  Status stopped_;
};

InvocationRequest with_payload(std::string_view payload) {
  InvocationRequest r;
  r.payload = payload;
  return r;
}

TEST(RpcServer, CallsOnOneConnectionOverlap) {
  constexpr int kCalls = 6;
  InProcessServer server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  const std::string payload = "meet " + std::to_string(kCalls);
  for (int seq = 1; seq <= kCalls; ++seq) {
    ASSERT_TRUE(client->send_invoke(seq, with_payload(payload)));
  }
  for (int i = 0; i < kCalls; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok());
    EXPECT_EQ(reply.response.error, nullptr) << "seq " << reply.header.seq;
    EXPECT_EQ(reply.response.payload, "null");
  }
}

TEST(RpcServer, CallsOnDifferentConnectionsOverlap) {
  constexpr int kConnections = 4;
  InProcessServer server;
  std::vector<std::unique_ptr<RpcClient>> clients;
  const std::string payload = "meet " + std::to_string(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(server.connect());
    ASSERT_NE(clients.back(), nullptr);
    ASSERT_TRUE(clients.back()->send_invoke(1, with_payload(payload)));
  }
  for (auto& client : clients) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok());
    EXPECT_EQ(reply.response.error, nullptr);
  }
}

// Reading goes on while a call runs: calls sent after a blocked Invoke are answered first,
// whether they came with it or only once it was running (the thread that read it runs it, so
// reading must have moved to another thread).
TEST(RpcServer, BlockedCallDoesNotHoldUpLaterOnes) {
  for (bool after_it_started : {false, true}) {
    InProcessServer server;
    auto client = server.connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send_invoke(1, with_payload("hold")));
    if (after_it_started) {
      ASSERT_TRUE(eventually([&] { return server.holding() == 1; }));
      // Long enough for reading to have settled wherever it settles.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(client->send_ping(2));
    ASSERT_TRUE(client->send_invoke(3, with_payload("{}")));
    std::set<std::uint64_t> early;
    for (int i = 0; i < 2; ++i) {
      RpcReply reply;
      ASSERT_TRUE(client->read_reply(&reply).ok()) << after_it_started;
      early.insert(reply.header.seq);
    }
    EXPECT_EQ(early, (std::set<std::uint64_t>{2, 3})) << after_it_started;
    EXPECT_EQ(server.holding(), 1) << after_it_started;
    server.gate().open();
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok());
    EXPECT_EQ(reply.header.seq, 1u);
    EXPECT_EQ(reply.response.error, nullptr);
  }
}

// Failures of the invocation travel in the reply record; the header stays clean and the server,
// unlike the Runtime API transport, keeps serving even when the handler ended abnormally.
// Each call sets the trace variable while others run; a handler that read it and uses what it
// read a while later still finds a value that some call set, never freed memory.
TEST(RpcServer, TraceVariableReadByAHandlerStaysValidWhileCallsOverlap) {
  constexpr int kConnections = 16;
  constexpr int kCalls = 200;
  InProcessServer server;
  std::vector<std::unique_ptr<RpcClient>> clients;
  std::set<std::string> sent;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(server.connect());
    ASSERT_NE(clients.back(), nullptr);
    std::string bytes;
    for (int i = 0; i < kCalls; ++i) {
      const std::string payload = "copy trace after " + std::to_string(1 + (c * kCalls + i) % 300);
      InvocationRequest request = with_payload(payload);
      request.x_amzn_trace_id = "Root=1-" + std::to_string(c) + "-" + std::to_string(i);
      sent.insert(request.x_amzn_trace_id);
      clients.back()->encode_call("Function.Invoke", static_cast<std::uint64_t>(i + 1),
                                  function_service::kInvocationRequestRecord, &request, bytes);
    }
    ASSERT_TRUE(clients.back()->send_raw(bytes));
  }
  int foreign = 0;
  for (auto& client : clients) {
    for (int i = 0; i < kCalls; ++i) {
      RpcReply reply;
      ASSERT_TRUE(client->read_reply(&reply).ok());
      ASSERT_EQ(reply.response.error, nullptr);
      boost::system::error_code ec;
      const boost::json::value copy = boost::json::parse(reply.response.payload, ec);
      if (ec || !copy.is_string() || !sent.contains(std::string(copy.as_string()))) {
        ADD_FAILURE() << "not a value any call set: " << reply.response.payload;
        if (++foreign == 5) return;
      }
    }
  }
}

TEST(RpcServer, HandlerFailuresTravelInTheReplyRecord) {
  struct Case {
    std::string payload;
    std::string message;
    std::string type;
    bool should_exit;
  } cases[] = {
      {"fail", "it went wrong", "NotFound", false},
      {"throw", "handler blew up", "runtime_error", true},
  };
  InProcessServer server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(client->send_invoke(++seq, with_payload(c.payload)));
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << c.payload;
    EXPECT_EQ(reply.header.error, "") << c.payload;
    EXPECT_EQ(reply.response.payload, "") << c.payload;
    ASSERT_NE(reply.response.error, nullptr) << c.payload;
    EXPECT_EQ(reply.response.error->message, c.message);
    EXPECT_EQ(reply.response.error->type, c.type);
    EXPECT_EQ(reply.response.error->should_exit, c.should_exit) << c.payload;

    ASSERT_TRUE(client->send_ping(++seq));
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "ping after " << c.payload;
    EXPECT_EQ(reply.header.error, "");
  }
}

// Replies many times the socket buffers, so that each leaves in many sends, finishing together,
// still arrive one whole reply after another.
TEST(RpcServer, LargeRepliesFinishingTogetherArriveWhole) {
  constexpr int kCalls = 16;
  constexpr std::size_t kLength = 2 << 20;
  InProcessServer server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::map<std::uint64_t, std::string> payloads;
  for (int seq = 1; seq <= kCalls; ++seq) {
    payloads[seq] = "big " + std::to_string(kLength + 777 * seq) + " " + std::to_string(kCalls);
    ASSERT_TRUE(client->send_invoke(seq, with_payload(payloads[seq])));
  }
  std::set<std::uint64_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "reply " << i;
    const std::uint64_t seq = reply.header.seq;
    ASSERT_TRUE(payloads.count(seq)) << seq;
    const std::size_t length = kLength + 777 * seq;
    std::string expected(length + 2, 'b');
    expected.front() = expected.back() = '"';
    EXPECT_TRUE(reply.response.payload == expected) << seq;
    seen.insert(seq);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
}

TEST(RpcServer, AcceptFailureEndsServingButOpenConnectionsGoOn) {
  InProcessServer server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_ping(1));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());

  Status stopped = server.stop_accepting();
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "accept should not have returned");

  ASSERT_TRUE(client->send_invoke(2, with_payload("{}")));
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.seq, 2u);
  EXPECT_EQ(reply.response.payload, "null");
}

// Calls run on threads with small stacks: the deepest client context the reader accepts must
// still be read there, whatever the verdict on it.
TEST(RpcServer, DeepestClientContextFitsACallThreadsStack) {
  struct Case {
    const char* name;
    std::string client_context;
    std::string error_type;  // empty when the handler runs
  } cases[] = {
      {"10000 nested arrays", nested(10000, "[", "[]", "]"), "UnmarshalTypeError"},
      {"10000 nested objects", nested(10000, "{\"a\":", "{}", "}"), ""},
  };
  InProcessServer server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    InvocationRequest request = with_payload("{}");
    request.client_context = c.client_context;
    ASSERT_TRUE(client->send_invoke(++seq, request)) << c.name;
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << c.name;
    EXPECT_EQ(reply.header.seq, seq) << c.name;
    if (c.error_type.empty()) {
      EXPECT_EQ(reply.response.error, nullptr) << c.name;
      EXPECT_EQ(reply.response.payload, "null") << c.name;
    } else {
      ASSERT_NE(reply.response.error, nullptr) << c.name;
      EXPECT_EQ(reply.response.error->type, c.error_type) << c.name;
    }
  }
}

// Small replies are sent at once, not held back until the peer acknowledges the previous one.
TEST(RpcServer, AcceptedSocketsSendWithoutDelay) {
  function_service::RpcListener listener;
  ASSERT_TRUE(function_service::listen_rpc("0", &listener).ok());
  const int port = std::stoi(listener.address.substr(listener.address.rfind(':') + 1));
  auto client = RpcClient::connect(port);
  ASSERT_NE(client, nullptr);
  int fd = -1;
  ASSERT_TRUE(function_service::accept_rpc(listener, &fd).ok());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
  ::close(listener.fd);
}

// Calls that arrive in one segment are both served and both answered.
TEST(RpcServer, PipelinedCallsAreEachAnswered) {
  InProcessServer server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::string bytes;
  const InvocationRequest request = with_payload("{}");
  client->encode_call("Function.Invoke", 1, function_service::kInvocationRequestRecord, &request,
                      bytes);
  client->encode_call("Function.Invoke", 2, function_service::kInvocationRequestRecord, &request,
                      bytes);
  const function_service::PingArgs ping;
  client->encode_call("Function.Ping", 3, function_service::kPingArgsRecord, &ping, bytes);
  ASSERT_TRUE(client->send_raw(bytes));
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "reply " << i;
    EXPECT_EQ(reply.header.error, "");
    seen.insert(reply.header.seq);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2, 3}));
}

// At its bound of pending calls a connection is not read further until one replies; other
// connections are served meanwhile, and every call is answered in the end.
TEST(RpcServer, ReadingPausesAtTheBoundOfPendingCalls) {
  constexpr int kBound = 3;
  constexpr int kCalls = 10;
  RpcLimits limits;
  limits.max_pending = kBound;
  InProcessServer server(limits);
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  for (int seq = 1; seq <= kCalls; ++seq) {
    ASSERT_TRUE(client->send_invoke(seq, with_payload("hold")));
  }
  ASSERT_TRUE(eventually([&] { return server.holding() == kBound; }));

  auto other = server.connect();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->send_ping(1));
  RpcReply reply;
  ASSERT_TRUE(other->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.error, "");

  server.gate().open();
  std::set<std::uint64_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "reply " << i;
    EXPECT_EQ(reply.response.error, nullptr);
    seen.insert(reply.header.seq);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  EXPECT_LE(server.most_holding(), kBound);
}

// A peer that sends calls and never reads the replies is given up once a reply has made no
// progress for the patience; other peers are served throughout.
TEST(RpcServer, ConnectionWhoseRepliesAreNeverReadIsGivenUp) {
  constexpr int kCalls = 4;
  RpcLimits limits;
  limits.max_pending = 2;
  limits.send_patience = std::chrono::milliseconds(200);
  InProcessServer server(limits);
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  // Together far more than the socket buffers of both ends hold.
  for (int seq = 1; seq <= kCalls; ++seq) {
    ASSERT_TRUE(client->send_invoke(seq, with_payload("big 16000000 1")));
  }
  auto other = server.connect();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->send_ping(1));
  RpcReply reply;
  ASSERT_TRUE(other->read_reply(&reply).ok());

  ASSERT_TRUE(eventually([&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(client->fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_state != TCP_ESTABLISHED;
  }));
  int complete = 0;
  while (complete < kCalls && client->read_reply(&reply).ok()) ++complete;
  EXPECT_LT(complete, kCalls);

  ASSERT_TRUE(other->send_invoke(2, with_payload("{}")));
  ASSERT_TRUE(other->read_reply(&reply).ok());
  EXPECT_EQ(reply.response.payload, "null");
}

// Sends interrupted on purpose: this test links with every send going through here. While
// `interrupt_sends` is set, every other send fails with EINTR before it is made, as a signal
// arriving before the first byte would make it fail.
std::atomic<bool> interrupt_sends{false};
std::atomic<long> sends_interrupted{0};
std::atomic<long> sends_seen{0};

}  // namespace

extern "C" ssize_t __real_send(int fd, const void* data, size_t n, int flags);
extern "C" ssize_t __wrap_send(int fd, const void* data, size_t n, int flags) {
  if (interrupt_sends.load(std::memory_order_relaxed) && sends_seen.fetch_add(1) % 2 == 0) {
    sends_interrupted.fetch_add(1);
    errno = EINTR;
    return -1;
  }
  return __real_send(fd, data, n, flags);
}

namespace {

// A peer that reads its replies slowly but steadily is kept, however long its backlog takes:
// only a peer that takes no byte for the patience is given up; sends interrupted meanwhile are
// made again, on both sides. The peer first reads quickly, so that the server's send queue grows
// large, then takes a little at a time, a third of the patience apart, for six times the
// patience.
TEST(RpcServer, SlowButSteadyReaderIsNotGivenUp) {
  constexpr int kCalls = 8;
  constexpr std::size_t kReply = 4000000;
  RpcLimits limits;
  // ThreadSanitizer's pauses on a busy machine could pass for a peer that stopped reading.
#if defined(__SANITIZE_THREAD__)
  limits.send_patience = std::chrono::milliseconds(2000);
#else
  limits.send_patience = std::chrono::milliseconds(500);
#endif
  struct Case {
    const char* name;
    bool interrupted;
  } cases[] = {
      {"reading slowly", false},
      {"reading slowly, every other send interrupted", true},
  };
  for (const Case& c : cases) {
    InProcessServer server(limits);
    // Small segments and a small window, so that each read below opens the window again: the
    // server can see the peer taking bytes only as they are acknowledged.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 256 << 10;
    const int segment = 1400;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
    auto client = std::make_unique<RpcClient>(fd);
    sends_interrupted = 0;
    interrupt_sends = c.interrupted;
    struct Restore {
      ~Restore() { interrupt_sends = false; }
    } restore;
    for (int seq = 1; seq <= kCalls; ++seq) {
      ASSERT_TRUE(client->send_invoke(seq, with_payload("big " + std::to_string(kReply) + " 1")))
          << c.name;
    }
    static char buf[1 << 20];
    std::size_t got = 0;
    const std::size_t fast = 8 << 20;
    while (got < fast) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << c.name;
      got += static_cast<std::size_t>(n);
    }
    const std::size_t chunk = 128 << 10;
    const auto until = std::chrono::steady_clock::now() + 6 * limits.send_patience;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(limits.send_patience / 3);
      ASSERT_EQ(::recv(fd, buf, chunk, MSG_WAITALL), static_cast<ssize_t>(chunk))
          << c.name << ": given up after " << got << " bytes";
      got += chunk;
    }
    // Then every reply arrives.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (got < kCalls * kReply) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << c.name << ": given up after " << got << " bytes";
      got += static_cast<std::size_t>(n);
    }
    // The calls' own sends and many of the replies' were interrupted.
    if (c.interrupted) {
      EXPECT_GT(sends_interrupted.load(), kCalls) << c.name;
    }
  }
}

// A connection accepted while no thread can be had is kept, not closed, and served once a
// thread frees up; the wait is logged once. Here the only thread reads a connection whose call
// holds it, so another thread cannot be had until that connection closes. Two loops, whatever
// the CPUs: the second connection goes to the loop without a thread, not behind the first.
TEST(RpcServer, ConnectionWaitsForAThreadInsteadOfBeingClosed) {
  CallThreads::Options one;
  one.max_threads = 1;
  CallThreads threads(one);
  test_support::StderrCapture err;
  RpcLimits two_loops;
  two_loops.loops = 2;
  InProcessServer server(two_loops, threads);
  auto first = server.connect();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->send_invoke(1, with_payload("hold")));
  ASSERT_TRUE(eventually([&] { return server.holding() == 1; }));
  auto second = server.connect();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->send_ping(1));
  // Unanswered, but open: the read times out rather than meeting the end of the stream.
  timeval wait{0, 300000};
  ::setsockopt(second->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  EXPECT_EQ(::recv(second->fd(), &byte, 1, MSG_PEEK), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

  server.gate().open();
  RpcReply reply;
  ASSERT_TRUE(first->read_reply(&reply).ok());
  first.reset();  // its thread is free once reading it stops
  timeval patient{60, 0};
  ::setsockopt(second->fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  ASSERT_TRUE(second->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.seq, 1u);
  EXPECT_EQ(reply.header.error, "");
  const std::string log = err.text();
  const std::string line = "rpc: no thread to serve a connection; serving it shortly\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once: " << log;
}

}  // namespace
