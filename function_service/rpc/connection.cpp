#include "rpc/connection.h"

#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/invocation.h"
#include "core/shutdown.h"
#include "rpc/call_threads.h"
#include "rpc/call_watch.h"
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

struct InvokeCall {
  RequestHeader header;
  InvocationRequest request;
};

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

// One connection, shared by the thread reading it and the threads still running its calls; the
// last one out closes the socket. The reading role moves between threads: whoever holds it
// reads, runs each call itself, then reads on, unless the watch gave the role to another thread
// while the call ran.
class ServedConnection final : public Watched,
                               public std::enable_shared_from_this<ServedConnection> {
 public:
  ServedConnection(int fd, const Context& base, const Handler& handler, const RpcLimits& limits,
                   CallThreads& threads)
      : fd_(fd),
        base_(base),
        handler_(handler),
        limits_(limits),
        threads_(threads),
        source_(fd),
        decoder_(source_) {
    out_.reserve(SocketSource::kBufferSize);
    // A send blocks for at most a slice before the progress of the queue is judged.
    const auto slice = send_slice();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(slice.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(slice.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    CallWatch::shared().add(this);
  }
  ~ServedConnection() {
    CallWatch::shared().remove(this);
    if (abandoned_) {
      // Replies the peer would not take are thrown away: reset rather than linger.
      linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd_);
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // Reads and runs calls while this thread holds the reading role.
  void read() {
    try {
      read_calls();
    } catch (const std::bad_alloc&) {
      // A message or description that cannot be held costs this connection only, closed as
      // for a framing error once its running calls have replied.
    }
  }

 private:
  std::shared_ptr<Watched> share() override { return weak_from_this().lock(); }

  // On the watch's thread: the call still runs, so reading goes on elsewhere. Without a thread
  // to be had the call keeps the role and reading resumes when it ends.
  void stalled(std::uint64_t call) override {
    std::function<void()> task = [self = shared_from_this(), call] {
      std::uint64_t expected = call;
      if (self->calling.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        self->read();
      }
    };
    if (!threads_.run(task)) CallWatch::report_again(this);
  }

  // Runs a call on this thread; false when the reading role moved meanwhile, so that this
  // thread must stop.
  template <typename Call>
  bool run_here(Call&& call) {
    begin_call();
    const std::uint64_t number = ++calls_;
    start_call(number);
    call();
    end_call();
    std::uint64_t expected = number;
    return calling.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }

  void read_calls() {
    std::string storage;
    for (;;) {
      RequestHeader header;
      const Status read = decoder_.read(kRequestHeaderRecord, &header, &in_);
      release_if_large(in_);
      if (!read.ok()) return;

      if (std::string error = lookup_error(header.service_method); !error.empty()) {
        // Whether the argument could be skipped otherwise shows at the next header read.
        const Status skipped = decoder_.skip(&in_);
        release_if_large(in_);
        reply_error(header, std::move(error));
        if (!can_read_on(skipped)) return;
        continue;
      }

      if (header.service_method.ends_with(".Ping")) {
        PingArgs args;
        const Status s = decoder_.read(kPingArgsRecord, &args, &in_);
        release_if_large(in_);
        if (!s.ok()) {
          reply_error(header, s.message());
          if (!can_read_on(s)) return;
          continue;
        }
        const PingReply reply;
        if (!run_here([&] { send_reply(header, std::string(), kPingReplyRecord, &reply); })) {
          return;
        }
        continue;
      }

      // The request views its payload in this thread's storage, which stays put while the
      // call runs, even when reading passes meanwhile to another thread with storage of its own.
      InvokeCall call;
      call.header = std::move(header);
      const Status s = decoder_.read(kInvocationRequestRecord, &call.request, &storage);
      if (!s.ok()) {
        release_if_large(storage);
        reply_error(call.header, s.message());
        if (!can_read_on(s)) return;
        continue;
      }
      const bool reading_here = run_here([&] { invoke_and_reply(call); });
      release_if_large(storage);
      if (!reading_here) return;
    }
  }

  void invoke_and_reply(const InvokeCall& call) {
    if (shutdown_requested()) {
      reply_error(call.header, "rpc: the function is shutting down");
      return;
    }
    // Shutdown waits for its reply.
    const RunningInvocation running(call.request.request_id,
                                    deadline_instant(call.request.deadline));
    try {
      const InvocationResponse response = invoke(base_, handler_, call.request);
      send_reply(call.header, std::string(), kInvocationResponseRecord, &response);
    } catch (const std::bad_alloc&) {
      reply_error(call.header, "rpc: out of memory");
    }
  }

  void send_reply(const RequestHeader& call, std::string error, const RecordType& type,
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
    if (int err = send_patiently(); err != 0) {
      broken_ = true;
      if (err == EAGAIN || err == EWOULDBLOCK) abandon();
    }
    release_if_large(out_);
  }

  void reply_error(const RequestHeader& call, std::string error) {
    const ErrorReply empty;
    send_reply(call, std::move(error), kErrorReplyRecord, &empty);
  }

  std::chrono::milliseconds send_slice() const {
    return std::clamp(limits_.send_patience / 8, std::chrono::milliseconds(1),
                      std::chrono::milliseconds(1000));
  }

  // Under send_mutex_: sends out_, giving up (EAGAIN) only once the peer has taken no byte for
  // the patience. A blocked send returns only after much of the queue has drained, so each
  // slice also looks at the queue itself.
  int send_patiently() {
    std::string_view bytes = out_;
    auto last_progress = std::chrono::steady_clock::now();
    int queued = -1;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        last_progress = std::chrono::steady_clock::now();
        queued = -1;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      const auto now = std::chrono::steady_clock::now();
      int q = -1;
      if (::ioctl(fd_, SIOCOUTQ, &q) == 0 && (queued < 0 || q < queued)) {
        if (queued >= 0) last_progress = now;
        queued = q;
      }
      if (now - last_progress >= limits_.send_patience) return EAGAIN;
    }
    return 0;
  }

  // Called by the reading thread before it runs a call: waits while the connection is at its
  // bound of calls running or waiting to send.
  void begin_call() {
    for (;;) {
      const std::uint32_t pending = pending_.load(std::memory_order_acquire);
      if (pending < limits_.max_pending) break;
      futex_wait(pending_, pending);
    }
    pending_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Called once the call's reply has been sent or dropped.
  void end_call() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == limits_.max_pending) {
      futex_wake(pending_);
    }
  }

  // Under send_mutex_. Later replies are dropped; the reading thread's recv returns at once.
  void abandon() {
    broken_ = true;
    abandoned_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  const Context& base_;
  const Handler& handler_;
  const RpcLimits limits_;
  CallThreads& threads_;
  std::atomic<std::uint32_t> pending_{0};

  // The reading role's, handed from thread to thread through `calling`.
  SocketSource source_;
  RecordDecoder decoder_;
  std::string in_;  // header and Ping argument bytes; an Invoke's go to the reader's storage
  std::uint64_t calls_ = 0;

  std::mutex send_mutex_;
  RecordEncoder encoder_;  // guarded by send_mutex_, like the three below
  std::string out_;
  bool broken_ = false;
  bool abandoned_ = false;
};

}  // namespace

void serve_rpc_connection(int fd, const Context& base, const Handler& handler,
                          const RpcLimits& limits, CallThreads& threads) {
  std::shared_ptr<ServedConnection> conn;
  try {
    conn = std::make_shared<ServedConnection>(fd, base, handler, limits, threads);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return;
  }
  conn->read();
}

}  // namespace function_service
