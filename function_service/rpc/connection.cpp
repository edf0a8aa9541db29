#include "rpc/connection.h"

#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

#include "core/invocation.h"
#include "core/shutdown.h"
#include "rpc/call_threads.h"
#include "rpc/rpc_loop.h"
#include "rpc/wire/coding.h"

namespace function_service {
namespace {

constexpr std::string_view kService = "Function";
constexpr std::string_view kInvoke = "Function.Invoke";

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

// The storage an Invoke run on this thread decodes into: its payload is viewed there while the
// call runs, even after the loop moved on to another thread.
thread_local std::string invoke_storage;

}  // namespace

void Connection::release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) {
    std::string().swap(buffer);
    buffer.reserve(kBufferSize);
  }
}

// The decoder reads the buffered bytes; it is only asked for what is there, except once the
// peer has closed, when the end of the bytes is the end of the stream.
class Connection::BufferSource final : public ByteSource {
 public:
  explicit BufferSource(Connection& c) : c_(c) {}
  Status read_some(char* dst, std::size_t n, std::size_t* got) override {
    const std::size_t k = std::min(n, c_.in_end_ - c_.in_pos_);
    std::memcpy(dst, c_.in_ + c_.in_pos_, k);
    c_.in_pos_ += k;
    *got = k;
    return Status();
  }
  std::string_view peek() const override {
    return std::string_view(c_.in_ + c_.in_pos_, c_.in_end_ - c_.in_pos_);
  }
  void consume(std::size_t n) override { c_.in_pos_ += n; }
  bool move_to(std::string& buffer, std::size_t n) override {
    if (!c_.assembling_ || c_.in_pos_ != c_.in_end_ || n != c_.big_length_ || c_.big_.size() != n) {
      return false;
    }
    buffer.swap(c_.big_);
    std::string().swap(c_.big_);
    c_.assembling_ = false;
    return true;
  }

 private:
  Connection& c_;
};

struct Connection::InvokeCall {
  RequestHeader header;
  InvocationRequest request;
};

namespace {

// A record's string keeps its room from call to call unless that is large.
void drop_if_large(std::string& text) {
  if (text.capacity() > Connection::kKeptCapacity) std::string().swap(text);
}

void release_large_fields(InvocationRequest& r) {
  for (std::string* text :
       {&r.request_id, &r.x_amzn_trace_id, &r.invoked_function_arn, &r.cognito_identity_id,
        &r.cognito_identity_pool_id, &r.client_context}) {
    drop_if_large(*text);
  }
}

// As freshly made, keeping the strings' room: every field the record has is reset here.
void clear(InvocationRequest& r) {
  r.payload = std::string_view();
  r.request_id.clear();
  r.x_amzn_trace_id.clear();
  r.deadline = InvocationDeadline();
  r.invoked_function_arn.clear();
  r.cognito_identity_id.clear();
  r.cognito_identity_pool_id.clear();
  r.client_context.clear();
}

}  // namespace

// A call handed to a thread of its own, with the bytes its request views.
struct Connection::OffLoopCall {
  std::shared_ptr<Connection> conn;
  InvokeCall call;
  std::string storage;
};

Connection::Connection(int fd, const Context& base, const Handler& handler, const RpcLimits& limits,
                       std::shared_ptr<RpcLoop> loop)
    : fd_(fd),
      base_(base),
      handler_(handler),
      limits_(limits),
      loop_(std::move(loop)),
      source_(std::make_unique<BufferSource>(*this)),
      decoder_(*source_) {
  in_ = static_cast<char*>(std::malloc(kBufferSize));
  if (in_ == nullptr) throw std::bad_alloc();
  in_size_ = kBufferSize;
  out_.reserve(kBufferSize);
}

Connection::~Connection() {
  std::free(in_);
  if (fd_ < 0) return;
  if (abandoned_) {
    // Replies the peer would not take are thrown away: reset rather than linger.
    linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(fd_);
}

// ---- Reading ----

void Connection::make_room() {
  if (in_pos_ > 0) {
    std::memmove(in_, in_ + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_end_ < in_size_) return;
  // Grown as bytes arrive, never by a message's announced length alone, and never past it.
  std::size_t want = in_size_ * 2;
  const char* p = in_;
  std::uint64_t length = 0;
  if (const char* body = get_uint(p, in_ + in_end_, &length)) {
    want = std::min<std::uint64_t>(want, static_cast<std::uint64_t>(body - p) + length);
  }
  char* grown = static_cast<char*>(std::realloc(in_, want));
  if (grown == nullptr) throw std::bad_alloc();
  in_ = grown;
  in_size_ = want;
}

void Connection::start_assembling() {
  const char* p = in_ + in_pos_;
  const char* end = in_ + in_end_;
  std::uint64_t length = 0;
  const char* body = get_uint(p, end, &length);
  if (body == nullptr || length <= kKeptCapacity || length > DecoderLimits().max_message ||
      length <= static_cast<std::uint64_t>(end - body)) {
    return;
  }
  big_.assign(body, static_cast<std::size_t>(in_ + in_end_ - body));
  big_length_ = length;
  in_end_ = static_cast<std::size_t>(body - in_);
  assembling_ = true;
}

void Connection::receive() {
  char* into = nullptr;
  std::size_t room = 0;
  try {
    if (assembling_) {
      // Grown as bytes arrive, never by the announced length alone.
      const std::size_t have = big_.size();
      big_.resize(std::min<std::uint64_t>(big_length_, have + std::max<std::size_t>(have, 65536)));
      into = big_.data() + have;
      room = big_.size() - have;
    } else {
      if (in_end_ == in_size_) make_room();
      into = in_ + in_end_;
      room = in_size_ - in_end_;
    }
  } catch (const std::bad_alloc&) {
    stop_reading();  // closed as for a framing error once its running calls have replied
  }
  if (!reading() || room == 0) return;
  const ssize_t n = ::recv(fd_, into, room, MSG_DONTWAIT);
  if (assembling_)
    big_.resize(big_.size() - room + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) {
    if (!assembling_) {
      in_end_ += static_cast<std::size_t>(n);
      start_assembling();
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    eof_ = true;  // a read error ends the stream like a close
  }
}

// What the first buffered message is; a message that cannot be framed counts as a value, whose
// read then reports it.
Connection::Front Connection::front() const {
  if (assembling_) {
    if (big_.size() < big_length_) return Front::kIncomplete;
    std::int64_t type = 0;
    const char* body = big_.data();
    if (get_int(body, body + big_.size(), &type) == nullptr || type >= 0) return Front::kValue;
    return Front::kDescription;
  }
  const char* p = in_ + in_pos_;
  const char* end = in_ + in_end_;
  if (p == end) return Front::kIncomplete;
  if (uint_length(static_cast<unsigned char>(*p)) == 0) return Front::kValue;
  std::uint64_t length = 0;
  const char* body = get_uint(p, end, &length);
  if (body == nullptr) return Front::kIncomplete;
  if (length > DecoderLimits().max_message || length == 0) return Front::kValue;
  if (static_cast<std::uint64_t>(end - body) < length) return Front::kIncomplete;
  std::int64_t type = 0;
  if (get_int(body, body + length, &type) == nullptr || type >= 0) return Front::kValue;
  return Front::kDescription;
}

bool Connection::run_calls() {
  try {
    while (reading()) {
      if (!below_bound()) {
        // The loop's review of the connection, next, reads the count again.
        paused_.store(true, std::memory_order_seq_cst);
        break;
      }
      const Front f = front();
      if (f == Front::kIncomplete && !eof_) break;
      if (f == Front::kDescription) {
        const Status s = decoder_.read_description(&message_);
        release_if_large(message_);
        if (s.ok()) continue;
        if (have_header_) {
          // As a read of the argument would have failed.
          have_header_ = false;
          begin_call();
          reply_error(header_, s.message());
          if (can_read_on(s)) continue;
        }
        stop_reading();
        break;
      }
      if (!have_header_) {
        if (eof_ && in_pos_ == in_end_) {
          stop_reading();
          break;
        }
        drop_if_large(header_.service_method);
        header_.service_method.clear();
        header_.seq = 0;
        const Status read = decoder_.read_in_place(kRequestHeaderRecord, &header_, &message_);
        release_if_large(message_);
        if (!read.ok()) {
          stop_reading();
          break;
        }
        have_header_ = true;
        continue;
      }
      have_header_ = false;
      if (!serve_argument(header_)) return false;
    }
  } catch (const std::bad_alloc&) {
    // A message or description that cannot be held costs this connection only, closed as for
    // a framing error once its running calls have replied.
    stop_reading();
  }
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = 0;
    if (in_size_ > kKeptCapacity) {
      if (char* small = static_cast<char*>(std::realloc(in_, kBufferSize))) {
        in_ = small;
        in_size_ = kBufferSize;
      }
    }
  }
  return true;
}

// False when the loop moved to another thread meanwhile.
bool Connection::serve_argument(RequestHeader& header) {
  // The call nearly every message brings, known at one comparison.
  if (header.service_method == kInvoke) return run_invoke(header);
  if (std::string error = lookup_error(header.service_method); !error.empty()) {
    // Whether the argument could be skipped otherwise shows at the next header read.
    const Status skipped = decoder_.skip(&message_);
    release_if_large(message_);
    begin_call();
    reply_error(header, error);
    if (!can_read_on(skipped)) stop_reading();
    return true;
  }
  if (header.service_method.ends_with(".Ping")) {
    PingArgs args;
    const Status s = decoder_.read(kPingArgsRecord, &args, &message_);
    release_if_large(message_);
    begin_call();
    if (!s.ok()) {
      reply_error(header, s.message());
      if (!can_read_on(s)) stop_reading();
      return true;
    }
    const PingReply reply;
    send_reply(header, {}, kPingReplyRecord, &reply, nothing_buffered());
    return true;
  }
  return run_invoke(header);
}

bool Connection::run_invoke(RequestHeader& header) {
  // How a handler runs: on the loop, as its watched call; on a thread of its own, at once.
  auto watched = [this](auto&& handler) { return loop_->run_call(this, handler); };
  static constexpr auto at_once = [](auto&& handler) {
    handler();
    return true;
  };
  // Behind a call that runs off the loop this one may be as slow: it starts on a thread of its
  // own at once rather than after the watch has seen it.
  if (off_loop_.load(std::memory_order_acquire) > 0) {
    std::unique_ptr<OffLoopCall> off(new (std::nothrow) OffLoopCall);
    if (off != nullptr) {
      off->call.header = std::move(header);
      const Status s = decoder_.read(kInvocationRequestRecord, &off->call.request, &off->storage);
      begin_call();
      if (!s.ok()) {
        reply_error(off->call.header, s.message());
        if (!can_read_on(s)) stop_reading();
        return true;
      }
      off->conn = shared_from_this();
      off_loop_.fetch_add(1, std::memory_order_acq_rel);
      OffLoopCall* raw = off.get();
      bool started = false;
      try {
        // Owned by `off` until the task has a thread.
        started = loop_->threads().run([raw] {
          std::unique_ptr<OffLoopCall> owned(raw);
          bool held;
          const bool waiting =
              owned->conn->invoke_and_reply(owned->call, /*send_now=*/true, at_once, &held);
          owned->conn->finish_off_loop_call(waiting);
        });
      } catch (const std::bad_alloc&) {
      }
      if (started) {
        off.release();
        return true;
      }
      off_loop_.fetch_sub(1, std::memory_order_acq_rel);
      off->conn.reset();
      // No thread to be had: it runs here after all.
      bool held;
      invoke_and_reply(off->call, false, watched, &held);
      if (!held) after_off_loop_call();
      return held;
    }
  }
  // Decoded into this thread's record, whose strings keep their room from call to call.
  static thread_local InvokeCall call;
  call.header.service_method = std::move(header.service_method);
  call.header.seq = header.seq;
  clear(call.request);
  const Status s = decoder_.read(kInvocationRequestRecord, &call.request, &invoke_storage);
  begin_call();
  if (!s.ok()) {
    release_if_large(invoke_storage);
    reply_error(call.header, s.message());
    if (!can_read_on(s)) stop_reading();
    return true;
  }
  bool held;
  invoke_and_reply(call, nothing_buffered(), watched, &held);
  release_if_large(invoke_storage);
  release_large_fields(call.request);
  drop_if_large(call.header.service_method);
  if (!held) after_off_loop_call();
  return held;
}

template <typename Run>
bool Connection::invoke_and_reply(const InvokeCall& call, bool send_now, Run&& run, bool* held) {
  *held = true;
  if (shutdown_requested()) {
    return reply_error(call.header, "rpc: the function is shutting down", send_now);
  }
  // Shutdown waits for its reply.
  const RunningInvocation running(call.request.request_id, deadline_instant(call.request.deadline));
  InvocationResponse response;
  bool exhausted = false;
  *held = run([&] {
    try {
      response = invoke(base_, handler_, call.request);
    } catch (const std::bad_alloc&) {
      exhausted = true;
    }
  });
  send_now = send_now || !*held;
  if (exhausted) return reply_error(call.header, "rpc: out of memory", send_now);
  return send_reply(call.header, {}, kInvocationResponseRecord, &response, send_now);
}

// On the thread of a call that ran off the loop, once its reply has been sent as far as the
// peer takes it (`waiting`: not all of it): the loop is asked to look at the connection again
// only when there is something to do, replies waiting for the peer, reading paused at the
// bound or the connection's end; a call ending beside a running reader wakes nobody. The
// holder stores paused_ and stopped_ before it reads the counts again, and the counts fell
// here before these loads: one of the two sees the other. The connection is not done while
// the count holds this call, so it is still alive here.
void Connection::finish_off_loop_call(bool waiting) {
  std::shared_ptr<Connection> self = shared_from_this();
  off_loop_.fetch_sub(1, std::memory_order_seq_cst);
  if (waiting || paused_.load(std::memory_order_seq_cst) ||
      stopped_.load(std::memory_order_seq_cst)) {
    loop_->post(std::move(self));
  }
}

}  // namespace function_service
