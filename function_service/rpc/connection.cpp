#include "rpc/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/invocation.h"
#include "rpc/call_threads.h"
#include "rpc/function_records.h"
#include "rpc/futex.h"
#include "rpc/socket_io.h"
#include "rpc/wire/decoder.h"
#include "rpc/wire/encoder.h"

namespace function_service {
namespace {

constexpr std::string_view kService = "Function";

// Above this a buffer is given back after use: one large message must not pin its memory for
// the rest of the connection.
constexpr std::size_t kKeptReadCapacity = 4 * SocketSource::kBufferSize;

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptReadCapacity) {
    std::string().swap(buffer);
    buffer.reserve(SocketSource::kBufferSize);
  }
}

// Shared by the reading thread and the calls it started; the last one out closes the socket.
class ServedConnection {
 public:
  ServedConnection(int fd, const Context& base, const Handler& handler, const RpcLimits& limits)
      : fd_(fd), base_(base), handler_(handler), max_pending_(limits.max_pending) {
    out_.reserve(SocketSource::kBufferSize);
    // A send that moves nothing for this long fails with EAGAIN and the connection is given up.
    timeval patience{};
    patience.tv_sec = static_cast<time_t>(limits.send_patience.count() / 1000);
    patience.tv_usec = static_cast<suseconds_t>(limits.send_patience.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  }
  ~ServedConnection() {
    if (abandoned_) {
      // Replies the peer would not take are thrown away: reset rather than linger.
      linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd_);
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  const Context& base() const { return base_; }
  const Handler& handler() const { return handler_; }

  void reply(const RequestHeader& call, std::string error, const RecordType& type,
             const void* record) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Once a write failed the stream is cut mid-message; nothing after it could be read.
    if (broken_) return;
    try {
      ResponseHeader header{call.service_method, call.seq, std::move(error)};
      // The whole reply, descriptions included, leaves in one send when it fits the buffer.
      out_.clear();
      encoder_.encode(kResponseHeaderRecord, &header, out_);
      encoder_.encode(type, record, out_);
    } catch (const std::bad_alloc&) {
      // The peer would wait for this reply for ever: give the connection up.
      abandon();
      return;
    }
    if (int err = send_all(fd_, out_); err != 0) {
      broken_ = true;
      if (err == EAGAIN || err == EWOULDBLOCK) abandon();
    }
    release_if_large(out_);
  }

  void reply_error(const RequestHeader& call, std::string error) {
    const ErrorReply empty;
    reply(call, std::move(error), kErrorReplyRecord, &empty);
  }

  // Called by the reading thread before it starts a call: waits while the connection is at its
  // bound of calls running or waiting to send.
  void begin_call() {
    for (;;) {
      const std::uint32_t pending = pending_.load(std::memory_order_acquire);
      if (pending < max_pending_) break;
      futex_wait(pending_, pending);
    }
    pending_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Called once the call's reply has been sent or dropped.
  void end_call() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == max_pending_) futex_wake(pending_);
  }

 private:
  // Under send_mutex_. Later replies are dropped; the reading thread's recv returns at once.
  void abandon() {
    broken_ = true;
    abandoned_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  const Context& base_;
  const Handler& handler_;
  const std::uint32_t max_pending_;
  std::atomic<std::uint32_t> pending_{0};
  std::mutex send_mutex_;
  RecordEncoder encoder_;  // guarded by send_mutex_, like the three below
  std::string out_;
  bool broken_ = false;
  bool abandoned_ = false;
};

// Runs `task` on a thread of its own. Without a thread to be had it runs here instead: slower
// for the calls behind it, but every call still gets its reply.
void run_apart(std::function<void()> task) {
  if (!CallThreads::shared().run(task)) task();
}

// The method's error text, or empty when `Function` serves it.
std::string lookup_error(std::string_view service_method) {
  const std::size_t dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return "rpc: service/method request ill-formed: " + std::string(service_method);
  }
  if (service_method.substr(0, dot) != kService) {
    return "rpc: can't find service " + std::string(service_method);
  }
  const std::string_view method = service_method.substr(dot + 1);
  if (method != "Ping" && method != "Invoke") {
    return "rpc: can't find method " + std::string(service_method);
  }
  return std::string();
}

// After an argument that could not be read the next call can still be found, unless memory ran
// out or the message was too long: those end reading, as a framing error does.
bool can_read_on(const Status& argument) {
  return argument.code() != StatusCode::kExhausted && argument.code() != StatusCode::kTooLarge;
}

struct InvokeCall {
  RequestHeader header;
  InvocationRequest request;
  std::string storage;  // the bytes request.payload views
};

// Reads and starts calls until reading stops. Memory running out here (bad_alloc) propagates.
void read_calls(const std::shared_ptr<ServedConnection>& conn, RecordDecoder& decoder,
                std::string& in) {
  for (;;) {
    RequestHeader header;
    const Status read = decoder.read(kRequestHeaderRecord, &header, &in);
    release_if_large(in);
    if (!read.ok()) return;

    if (std::string error = lookup_error(header.service_method); !error.empty()) {
      // Whether the argument could be skipped otherwise shows at the next header read.
      const Status skipped = decoder.skip(&in);
      release_if_large(in);
      conn->reply_error(header, std::move(error));
      if (!can_read_on(skipped)) return;
      continue;
    }

    if (header.service_method.ends_with(".Ping")) {
      PingArgs args;
      const Status s = decoder.read(kPingArgsRecord, &args, &in);
      release_if_large(in);
      if (!s.ok()) {
        conn->reply_error(header, s.message());
        if (!can_read_on(s)) return;
        continue;
      }
      conn->begin_call();
      run_apart([conn, header = std::move(header)] {
        const PingReply reply;
        conn->reply(header, std::string(), kPingReplyRecord, &reply);
        conn->end_call();
      });
      continue;
    }

    // The request views its payload in the call's own storage, which never moves.
    auto call = std::make_shared<InvokeCall>();
    call->header = std::move(header);
    if (Status s = decoder.read(kInvocationRequestRecord, &call->request, &call->storage);
        !s.ok()) {
      conn->reply_error(call->header, s.message());
      if (!can_read_on(s)) return;
      continue;
    }
    conn->begin_call();
    run_apart([conn, call = std::move(call)] {
      try {
        const InvocationResponse response = invoke(conn->base(), conn->handler(), call->request);
        conn->reply(call->header, std::string(), kInvocationResponseRecord, &response);
      } catch (const std::bad_alloc&) {
        const RequestHeader& header = call->header;
        conn->reply_error(header, "rpc: out of memory");
      }
      conn->end_call();
    });
  }
}

}  // namespace

void serve_rpc_connection(int fd, const Context& base, const Handler& handler,
                          const RpcLimits& limits) {
  std::shared_ptr<ServedConnection> conn;
  try {
    conn = std::make_shared<ServedConnection>(fd, base, handler, limits);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return;
  }
  SocketSource source(fd);
  try {
    RecordDecoder decoder(source);
    // Header and Ping argument bytes; an Invoke's go to the call's own storage.
    std::string in;
    read_calls(conn, decoder, in);
  } catch (const std::bad_alloc&) {
    // A message or description that cannot be held costs this connection only, closed as for
    // a framing error once its running calls have replied.
  }
}

}  // namespace function_service
