/*
 * Drives a function over one RPC connection per child process: pick a port, connect once the child
 * listens, ping it, then send one invocation at a time. child_env picks the port that
 * child_started connects to, so it has to run first. Whatever blocks on the connection runs on
 * worker_, which is joined before it is replaced. Workers report through outcome_, notes_ and two
 * flags, all under mu_, and wake the waker after each report.
 */
#include "tools/local_invoke/rpc_side.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/invocation.h"
#include "runtime_api/error_document.h"
#include "tools/rpc_client/rpc_client.h"

namespace local_invoke {

namespace {

using function_service::Status;

// One worker runs at a time, so client_ and seq_ need no lock: each join hands them from one
// thread to the next.
class RpcSide final : public Side {
 public:
  RpcSide(const Options& options, Waker& waker) : options_(options), waker_(waker) {}
  ~RpcSide() override { stop_worker(); }

  std::string describe() const override { return "the legacy RPC caller on 127.0.0.1"; }

  std::map<std::string, std::string> child_env() override {
    port_ = free_port();
    return {{"_LAMBDA_SERVER_PORT", std::to_string(port_)}, {"AWS_LAMBDA_RUNTIME_API", ""}};
  }

  void child_started() override {
    stop_worker();
    // stop_worker leaves stop_ true; unless it is cleared here, the new worker would give up
    // before its first attempt.
    stop_ = false;
    worker_ = std::thread([this, port = port_] { connect_and_ping(port); });
  }

  void child_ended() override { stop_worker(); }

  bool ready() override {
    std::lock_guard<std::mutex> lock(mu_);
    return pinged_ && !busy_;
  }

  void hand(const Invocation& invocation) override {
    // Once ready() holds, the last worker has nothing left but to return, so this join is short.
    // It is still needed: assigning to a joinable std::thread terminates the program.
    if (worker_.joinable()) worker_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = true;
      outcome_.reset();
    }
    worker_ = std::thread([this, invocation] { call_invoke(invocation); });
  }

 private:
  // The worker ends by itself once the child is gone: its connection then closes.
  void stop_worker() {
    // The join comes before the reset because the worker may still be using client_. The flags are
    // cleared last, so a ping that succeeded late does not make the next child look ready.
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    client_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    pinged_ = false;
    busy_ = false;
  }

  void note(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(std::move(line));
    waker_.wake();
  }

  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero means a
  // read waits without limit.
  void set_receive_patience(std::chrono::milliseconds patience) {
    timeval tv = {static_cast<time_t>(patience.count() / 1000),
                  static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    setsockopt(client_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void connect_and_ping(int port) {
    // One attempt at a time, close together: the time until the port opens is worth showing.
    while (!stop_) {
      client_ = RpcClient::connect(port, std::chrono::milliseconds(0));
      if (client_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!client_) return;
    set_receive_patience(options_.start_timeout);
    RpcReply reply;
    Status s = client_->send_ping(++seq_) ? client_->read_reply(&reply)
                                          : Status::error("cannot send the call");
    // A reply can arrive whole and still carry an error in its header. Either failure leaves
    // pinged_ false, so ready() stays false for this child.
    if (s.ok() && !reply.header.error.empty()) s = Status::error(reply.header.error);
    if (!s.ok()) {
      note("Function.Ping failed: " + s.message());
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    pinged_ = true;
    waker_.wake();
  }

  void call_invoke(const Invocation& invocation) {
    function_service::InvocationRequest request;
    request.payload = invocation.event->body;
    request.request_id = invocation.request_id;
    request.x_amzn_trace_id = invocation.trace_id;
    // The function is told a wall-clock time, as seconds and nanoseconds since the epoch; how long
    // the call took is measured on the steady clock.
    auto deadline = std::chrono::system_clock::now() + options_.timeout;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    request.deadline.seconds = ns.count() / 1000000000;
    request.deadline.nanos = ns.count() % 1000000000;
    request.invoked_function_arn = options_.function_arn;
    request.cognito_identity_id = options_.cognito_identity_id;
    request.cognito_identity_pool_id = options_.cognito_identity_pool_id;
    request.client_context = invocation.client_context;

    // The session ends a call that outlives its deadline by stopping the function.
    set_receive_patience(std::chrono::milliseconds(0));
    const Steady::time_point since = Steady::now();
    RpcReply reply;
    Status s = client_->send_invoke(++seq_, request) ? client_->read_reply(&reply)
                                                     : Status::error("cannot send the call");
    Outcome outcome;
    outcome.took = Steady::now() - since;
    if (!s.ok()) {
      outcome.error = true;
      outcome.connection_failed = true;
      outcome.document = "no reply to Function.Invoke: " + s.message();
    } else if (!reply.header.error.empty()) {
      outcome.error = true;
      outcome.document = "Function.Invoke failed: " + reply.header.error;
    } else if (reply.response.error) {
      outcome.error = true;
      function_service::write_function_error_json(*reply.response.error, outcome.document);
      if (reply.response.error->should_exit) {
        // note() locks mu_ itself, so it has to be called before the lock below is taken.
        note("the function asks to be stopped (ShouldExit); the tool keeps it running");
      }
    } else {
      outcome.document = reply.response.payload;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The outcome is stored and busy_ cleared under one lock, so ready() cannot turn true before
    // the outcome is there.
    outcome_ = std::move(outcome);
    busy_ = false;
    waker_.wake();
  }

  const Options& options_;
  Waker& waker_;
  int port_ = 0;  // the main thread's; a worker gets a copy
  std::uint64_t seq_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::unique_ptr<RpcClient> client_;  // used by the worker only

  bool pinged_ = false;
  bool busy_ = false;
};

}  // namespace

std::unique_ptr<Side> make_rpc_side(const Options& options, Waker& waker) {
  return std::make_unique<RpcSide>(options, waker);
}

}  // namespace local_invoke
