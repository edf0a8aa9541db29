#include "rpc/connection.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/invocation.h"
#include "rpc/record/encoding.h"
#include "rpc/records.h"
#include "rpc/socket_io.h"

namespace function_service {
namespace {

constexpr std::string_view kService = "Function";

// Shared by the reading thread and the calls it started; the last one out closes the socket.
class Connection {
 public:
  Connection(int fd, const Context& base, const Handler& handler)
      : fd_(fd), base_(base), handler_(handler) {
    out_.reserve(SocketSource::kBufferSize);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Context& base() const { return base_; }
  const Handler& handler() const { return handler_; }

  void reply(const RequestHeader& call, std::string error, const RecordType& type,
             const void* record) {
    ResponseHeader header{call.service_method, call.seq, std::move(error)};
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Once a write failed the stream is cut mid-message; nothing after it could be read.
    if (broken_) return;
    // The whole reply, descriptions included, leaves in one send when it fits the buffer.
    out_.clear();
    encoder_.encode(kResponseHeaderRecord, &header, out_);
    encoder_.encode(type, record, out_);
    if (send_all(fd_, out_) != 0) broken_ = true;
    // One large reply must not pin its memory for the rest of the connection.
    if (out_.capacity() > 4 * SocketSource::kBufferSize) {
      std::string().swap(out_);
      out_.reserve(SocketSource::kBufferSize);
    }
  }

  void reply_error(const RequestHeader& call, std::string error) {
    const ErrorReply empty;
    reply(call, std::move(error), kErrorReplyRecord, &empty);
  }

 private:
  const int fd_;
  const Context& base_;
  const Handler& handler_;
  std::mutex send_mutex_;
  RecordEncoder encoder_;  // guarded by send_mutex_, like the two below
  std::string out_;
  bool broken_ = false;
};

// Runs `task` on a thread of its own. Without a thread to be had it runs here instead: slower
// for the calls behind it, but every call still gets its reply. The thread gets a copy (a few
// shared pointers), so the original is still here when no thread could be made.
template <class Task>
void run_apart(const Task& task) {
  try {
    std::thread(task).detach();
  } catch (const std::system_error&) {
    task();
  }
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

struct InvokeCall {
  RequestHeader header;
  InvocationRequest request;
  std::string storage;  // the bytes request.payload views
};

}  // namespace

void serve_rpc_connection(int fd, const Context& base, const Handler& handler) {
  auto conn = std::make_shared<Connection>(fd, base, handler);
  SocketSource source(fd);
  RecordDecoder decoder(source);
  for (;;) {
    RequestHeader header;
    if (!decoder.read(kRequestHeaderRecord, &header).ok()) break;

    if (std::string error = lookup_error(header.service_method); !error.empty()) {
      // Whether the argument could be skipped shows at the next header read.
      (void)decoder.skip();
      conn->reply_error(header, std::move(error));
      continue;
    }

    if (header.service_method.ends_with(".Ping")) {
      PingArgs args;
      if (Status s = decoder.read(kPingArgsRecord, &args); !s.ok()) {
        conn->reply_error(header, s.message());
        continue;
      }
      run_apart([conn, header = std::move(header)] {
        const PingReply reply;
        conn->reply(header, std::string(), kPingReplyRecord, &reply);
      });
      continue;
    }

    // The request views its payload in the call's own storage, which never moves.
    auto call = std::make_shared<InvokeCall>();
    call->header = std::move(header);
    if (Status s = decoder.read(kInvocationRequestRecord, &call->request, &call->storage);
        !s.ok()) {
      conn->reply_error(call->header, s.message());
      continue;
    }
    run_apart([conn, call = std::move(call)] {
      const InvocationResponse response = invoke(conn->base(), conn->handler(), call->request);
      conn->reply(call->header, std::string(), kInvocationResponseRecord, &response);
    });
  }
}

}  // namespace function_service
