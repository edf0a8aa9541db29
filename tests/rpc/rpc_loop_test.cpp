// The RPC server's event loops under what they can get wrong: a slow call among many fast ones
// on one loop, loops passing between threads while calls wait on several connections,
// connections closing meanwhile, peers that stop reading their replies, and pipelined slow
// calls. Each server here runs on a pool of its own, so its threads can be counted.
#include "rpc/rpc_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "function_service/handler.h"
#include "rpc/call_threads.h"
#include "rpc/connection.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "tests/support/eventually.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using function_service::CallThreads;
using function_service::Context;
using function_service::HandlerError;
using function_service::InvocationRequest;
using function_service::Result;
using function_service::RpcLimits;
using local_invoke::RpcClient;
using local_invoke::RpcReply;
using test_support::eventually;

// Payloads: "hold" waits for a token (bounded, so a stuck server fails rather than hangs);
// "meet N" waits until N calls are inside; "sleep MS"; "count ID" records that call ID ran;
// "big BYTES" returns a string that long; anything else returns at once.
class Server {
 public:
  explicit Server(RpcLimits limits) : threads_(pool()) {
    handler_ = [this](const Context& ctx, std::string_view payload) -> Result {
      if (payload == "hold") {
        std::unique_lock<std::mutex> lock(mutex_);
        ++holding_;
        cv_.notify_all();
        const bool got =
            cv_.wait_for(lock, std::chrono::seconds(60), [&] { return tokens_ > 0 || open_; });
        if (tokens_ > 0) --tokens_;
        --holding_;
        if (!got) return HandlerError{"never released", "Stuck"};
        return Result();
      }
      if (payload.starts_with("meet ")) {
        const int n = std::stoi(std::string(payload.substr(5)));
        std::unique_lock<std::mutex> lock(mutex_);
        ++met_;
        cv_.notify_all();
        if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return met_ >= n; })) {
          return HandlerError{"calls did not overlap", "Serialised"};
        }
        return Result();
      }
      if (payload.starts_with("sleep ")) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::stoi(std::string(payload.substr(6)))));
        return Result();
      }
      if (payload.starts_with("count ")) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++runs_[std::string(payload.substr(6))];
        return Result();
      }
      if (payload == "fields") {  // what the call's record carried
        const function_service::FunctionContext* f = ctx.function_context();
        std::string seen = f == nullptr ? "<none>"
                                        : std::string(f->request_id) + "|" +
                                              std::string(f->invoked_function_arn) + "|" +
                                              std::string(f->identity.identity_id) + "|" +
                                              std::string(f->identity.identity_pool_id);
        return Result(boost::json::value(seen));
      }
      if (payload.starts_with("big ")) {
        return Result(
            boost::json::value(std::string(std::stoul(std::string(payload.substr(4))), 'b')));
      }
      return Result();
    };
    EXPECT_TRUE(function_service::listen_rpc("0", &listener_).ok());
    port_ = std::stoi(listener_.address.substr(listener_.address.rfind(':') + 1));
    serving_ = std::thread([this, limits] {
      (void)function_service::serve_rpc(listener_, base_, handler_, limits, *threads_);
    });
  }
  ~Server() {
    open();
    ::shutdown(listener_.fd, SHUT_RDWR);
    serving_.join();
    ::close(listener_.fd);
    // The pool waits for its threads, which end once their connections are closed.
  }

  std::unique_ptr<RpcClient> connect() { return RpcClient::connect(port_); }
  CallThreads& threads() { return *threads_; }
  int holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  void give_token() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++tokens_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::map<std::string, int> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  static std::unique_ptr<CallThreads> pool() {
    CallThreads::Options o;
    o.idle_timeout = std::chrono::milliseconds(200);
    return std::make_unique<CallThreads>(o);
  }

  std::unique_ptr<CallThreads> threads_;  // destroyed last: it waits for every thread
  Context base_;
  function_service::Handler handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int holding_ = 0, tokens_ = 0, met_ = 0;
  bool open_ = false;
  std::map<std::string, int> runs_;
  function_service::RpcListener listener_;
  int port_ = 0;
  std::thread serving_;
};

RpcLimits on_loops(std::size_t loops) {
  RpcLimits limits;
  limits.loops = loops;
  return limits;
}

InvocationRequest with_payload(std::string payload) {
  InvocationRequest r;
  static thread_local std::deque<std::string> kept;  // stays put as it grows
  kept.push_back(std::move(payload));
  r.payload = kept.back();
  return r;
}

// Every connection of a loop whose thread runs a call that does not end is still served.
TEST(RpcLoop, ManyConnectionsOnOneLoopAreServedBesideASlowCall) {
  constexpr int kConnections = 16;
  Server server(on_loops(1));
  auto slow = server.connect();
  ASSERT_NE(slow, nullptr);
  std::vector<std::unique_ptr<RpcClient>> others;
  for (int i = 0; i < kConnections; ++i) {
    others.push_back(server.connect());
    ASSERT_NE(others.back(), nullptr);
  }
  ASSERT_TRUE(slow->send_invoke(1, with_payload("hold")));
  ASSERT_TRUE(eventually([&] { return server.holding() == 1; }));
  for (int round = 1; round <= 3; ++round) {
    for (auto& c : others) ASSERT_TRUE(c->send_invoke(round, with_payload("{}")));
    for (auto& c : others) {
      RpcReply reply;
      ASSERT_TRUE(c->read_reply(&reply).ok()) << "round " << round;
      EXPECT_EQ(reply.header.seq, static_cast<std::uint64_t>(round));
    }
  }
  EXPECT_EQ(server.holding(), 1);
  server.open();
  RpcReply reply;
  ASSERT_TRUE(slow->read_reply(&reply).ok());
  EXPECT_EQ(reply.response.error, nullptr);
}

// Slow calls among fast ones on several connections of one loop, all sent at once: the loop
// passes from thread to thread while calls wait on every connection, and each call still runs
// exactly once and gets exactly one reply.
TEST(RpcLoop, HandOffsWhileCallsWaitOnSeveralConnectionsLoseAndRepeatNone) {
  constexpr int kConnections = 6;
  constexpr int kCalls = 40;
  Server server(on_loops(1));
  std::vector<std::unique_ptr<RpcClient>> clients;
  std::vector<std::string> batches(kConnections);
  std::set<std::string> ids;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(server.connect());
    ASSERT_NE(clients.back(), nullptr);
    for (int i = 1; i <= kCalls; ++i) {
      const std::string id = std::to_string(c) + "/" + std::to_string(i);
      ids.insert(id);
      // Every seventh call is slow, each connection's at another place.
      const bool slow = (i + c) % 7 == 0;
      InvocationRequest r = with_payload(slow ? "sleep 3" : "count " + id);
      if (slow) ids.erase(id);
      clients.back()->encode_call("Function.Invoke", static_cast<std::uint64_t>(i),
                                  function_service::kInvocationRequestRecord, &r, batches[c]);
    }
  }
  for (int c = 0; c < kConnections; ++c) ASSERT_TRUE(clients[c]->send_raw(batches[c]));
  for (int c = 0; c < kConnections; ++c) {
    std::set<std::uint64_t> seqs;
    for (int i = 0; i < kCalls; ++i) {
      RpcReply reply;
      ASSERT_TRUE(clients[c]->read_reply(&reply).ok()) << "connection " << c << ", reply " << i;
      EXPECT_EQ(reply.response.error, nullptr);
      EXPECT_TRUE(seqs.insert(reply.header.seq).second) << "seq " << reply.header.seq << " twice";
    }
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kCalls)) << "connection " << c;
  }
  const std::map<std::string, int> runs = server.runs();
  for (const std::string& id : ids) {
    const auto it = runs.find(id);
    EXPECT_TRUE(it != runs.end() && it->second == 1)
        << id << " ran " << (it == runs.end() ? 0 : it->second) << " times";
  }
}

// Peers that go away while their slow calls run and their loop changes hands cost nothing
// lasting: a new connection is served and the threads wind down.
TEST(RpcLoop, ConnectionsClosedDuringAHandOffLeaveTheLoopServing) {
  constexpr int kConnections = 8;
  Server server(on_loops(1));
  for (bool with_reset : {false, true}) {
    std::vector<std::unique_ptr<RpcClient>> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(server.connect());
      ASSERT_NE(clients.back(), nullptr);
      std::string bytes;
      for (int i = 1; i <= 10; ++i) {
        InvocationRequest r = with_payload(i % 3 == 0 ? "sleep 2" : "{}");
        clients.back()->encode_call("Function.Invoke", static_cast<std::uint64_t>(i),
                                    function_service::kInvocationRequestRecord, &r, bytes);
      }
      ASSERT_TRUE(clients.back()->send_raw(bytes));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (auto& c : clients) {
      if (with_reset) c->reset();
      c.reset();
    }
    auto fresh = server.connect();
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(fresh->send_invoke(1, with_payload("{}")));
    RpcReply reply;
    ASSERT_TRUE(fresh->read_reply(&reply).ok()) << with_reset;
    EXPECT_EQ(reply.response.payload, "null");
  }
}

// Peers that send calls with large replies and never read them hold their replies in memory,
// not threads: connections beside them are answered at once, and no thread waits on them.
TEST(RpcLoop, StalledPeersTakeNoThreadsFromLiveOnes) {
  constexpr int kStalled = 16;
  constexpr int kLive = 8;
  Server server(on_loops(2));
  std::vector<std::unique_ptr<RpcClient>> stalled;
  for (int s = 0; s < kStalled; ++s) {
    stalled.push_back(server.connect());
    ASSERT_NE(stalled.back(), nullptr);
    std::string bytes;
    for (int i = 1; i <= 8; ++i) {
      InvocationRequest r = with_payload("big 2000000");
      stalled.back()->encode_call("Function.Invoke", static_cast<std::uint64_t>(i),
                                  function_service::kInvocationRequestRecord, &r, bytes);
    }
    ASSERT_TRUE(stalled.back()->send_raw(bytes));
  }
  std::vector<std::unique_ptr<RpcClient>> live;
  for (int l = 0; l < kLive; ++l) {
    live.push_back(server.connect());
    ASSERT_NE(live.back(), nullptr);
  }
  for (int round = 1; round <= 20; ++round) {
    for (auto& c : live) ASSERT_TRUE(c->send_invoke(round, with_payload("{}")));
    for (auto& c : live) {
      RpcReply reply;
      ASSERT_TRUE(c->read_reply(&reply).ok()) << "round " << round;
    }
  }
  // Once the calls have run, no thread is busy but the loops' own, waiting in epoll.
  CallThreads& threads = server.threads();
  EXPECT_TRUE(eventually([&] { return threads.live_threads() - threads.idle_threads() <= 2; }))
      << threads.live_threads() - threads.idle_threads() << " threads busy";
}

// Slow calls pipelined on one connection all run at once, not one after another.
TEST(RpcLoop, PipelinedSlowCallsAllStart) {
  constexpr int kCalls = 64;
  Server server(on_loops(1));
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::string bytes;
  for (int i = 1; i <= kCalls; ++i) {
    InvocationRequest r = with_payload("meet " + std::to_string(kCalls));
    client->encode_call("Function.Invoke", static_cast<std::uint64_t>(i),
                        function_service::kInvocationRequestRecord, &r, bytes);
  }
  ASSERT_TRUE(client->send_raw(bytes));
  for (int i = 0; i < kCalls; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "reply " << i;
    EXPECT_EQ(reply.response.error, nullptr) << "seq " << reply.header.seq;
  }
}

// Calls on a loop's thread reuse its decoding room: a call carries nothing of the one before.
TEST(RpcLoop, ACallSeesOnlyWhatItsOwnRecordCarried) {
  Server server(on_loops(1));
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  InvocationRequest full = with_payload("fields");
  full.request_id = "request-id-of-the-first-call-long-enough-to-allocate";
  full.invoked_function_arn = "arn:aws:lambda:us-east-1:123456789012:function:first-call";
  full.cognito_identity_id = "identity-of-the-first-call-long-enough";
  full.cognito_identity_pool_id = "pool-of-the-first-call-long-enough";
  const InvocationRequest bare = with_payload("fields");
  const struct {
    const InvocationRequest* request;
    std::string seen;
  } calls[] = {
      {&full, "\"" + full.request_id + "|" + full.invoked_function_arn + "|" +
                  full.cognito_identity_id + "|" + full.cognito_identity_pool_id + "\""},
      {&bare, "\"|||\""},
  };
  std::uint64_t seq = 0;
  for (const auto& c : calls) {
    ASSERT_TRUE(client->send_invoke(++seq, *c.request));
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok());
    EXPECT_EQ(reply.response.payload, c.seen) << "call " << seq;
  }
}

// At its bound a connection reads on as soon as exactly one of its calls replies.
TEST(RpcLoop, ReadingResumesWhenOneCallAtTheBoundReplies) {
  constexpr int kBound = 3;
  RpcLimits limits = on_loops(1);
  limits.max_pending = kBound;
  Server server(limits);
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  for (int seq = 1; seq <= kBound; ++seq) {
    ASSERT_TRUE(client->send_invoke(seq, with_payload("hold")));
  }
  ASSERT_TRUE(eventually([&] { return server.holding() == kBound; }));
  ASSERT_TRUE(client->send_ping(100));
  server.give_token();
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "reply " << i;
    seen.insert(reply.header.seq);
  }
  EXPECT_TRUE(seen.contains(100)) << "the ping waited for more than one reply";
  EXPECT_EQ(server.holding(), kBound - 1);
  server.open();
  for (int i = 0; i < kBound - 1; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok());
  }
}

// A call that ends off the loop posts its connection just after ending; by then the loop may
// have dropped it, its last, and let its thread go. The connection is let go then, its socket
// closed, not kept until another connection starts the loop.
TEST(RpcLoop, AConnectionPostedToALoopWithoutAThreadIsLetGo) {
  CallThreads threads(CallThreads::Options{});
  const RpcLimits limits;
  std::shared_ptr<function_service::RpcLoop> loop =
      function_service::RpcLoop::make(limits, threads);
  ASSERT_NE(loop, nullptr);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const Context base;
  const function_service::Handler handler = [](const Context&, std::string_view) {
    return Result();
  };
  auto conn = std::make_shared<function_service::Connection>(fds[0], base, handler, limits, loop);
  ASSERT_TRUE(loop->adopt(conn));
  ::close(fds[1]);  // no call, then the end: the connection is done at once
  ASSERT_TRUE(eventually([&] {
    return loop->load() == 0 && threads.live_threads() > 0 &&
           threads.idle_threads() == threads.live_threads();
  }));
  const std::weak_ptr<function_service::Connection> posted = conn;
  loop->post(std::move(conn));
  EXPECT_TRUE(posted.expired()) << "the loop without a thread kept the connection";
}

}  // namespace
