/*
 * Sends calls over one loopback TCP connection and decodes the replies in arrival order. A call is
 * encoded as a request header followed by its argument record, then written to the socket; a reply
 * is read back as a response header followed by one record whose type the header decides. The
 * encoder and decoder live as long as the connection, so bytes have to be sent in the order they
 * were encoded.
 */
#include "tools/rpc_client/rpc_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace local_invoke {

using function_service::Status;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  // Binding to port 0 makes the kernel pick a port, which getsockname then reads back; if either
  // call fails the result stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::unique_ptr<RpcClient> RpcClient::connect(int port, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Each attempt gets a fresh socket, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return std::make_unique<RpcClient>(fd);
    }
    ::close(fd);
    // Checked after the attempt, so even a zero patience tries once.
    if (std::chrono::steady_clock::now() >= give_up) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Takes ownership of fd, which the destructor closes unless reset() already did.
RpcClient::RpcClient(int fd) : fd_(fd), source_(fd), decoder_(source_) {
  timeval patience = {30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

RpcClient::~RpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RpcClient::encode_call(std::string_view service_method, std::uint64_t seq,
                            const function_service::RecordType& type, const void* argument,
                            std::string& out) {
  const function_service::RequestHeader header{std::string(service_method), seq};
  encoder_.encode(function_service::kRequestHeaderRecord, &header, out);
  encoder_.encode(type, argument, out);
}

bool RpcClient::send_raw(std::string_view bytes) {
  return function_service::send_all(fd_, bytes) == 0;
}

bool RpcClient::send_call(std::string_view service_method, std::uint64_t seq,
                          const function_service::RecordType& type, const void* argument) {
  std::string out;
  encode_call(service_method, seq, type, argument, out);
  return send_raw(out);
}

bool RpcClient::send_ping(std::uint64_t seq) {
  const function_service::PingArgs args;
  return send_call("Function.Ping", seq, function_service::kPingArgsRecord, &args);
}

bool RpcClient::send_invoke(std::uint64_t seq, const function_service::InvocationRequest& request) {
  return send_call("Function.Invoke", seq, function_service::kInvocationRequestRecord, &request);
}

Status RpcClient::read_reply(RpcReply* reply) {
  *reply = RpcReply();
  if (Status s = decoder_.read(function_service::kResponseHeaderRecord, &reply->header); !s.ok()) {
    return Status::error("reply header: " + s.message());
  }
  Status body;
  // A record follows the header even on an error, and it must be consumed or the next read_reply
  // would take it for a header.
  if (!reply->header.error.empty()) {
    function_service::ErrorReply empty;
    body = decoder_.read(function_service::kErrorReplyRecord, &empty);
  } else if (reply->header.service_method.ends_with(".Invoke")) {
    body = decoder_.read(function_service::kInvocationResponseRecord, &reply->response);
  } else {
    function_service::PingReply empty;
    body = decoder_.read(function_service::kPingReplyRecord, &empty);
  }
  return body.ok() ? body : Status::error("reply record: " + body.message());
}

// A waiting byte is taken off the stream, so replies can't be decoded reliably after that.
bool RpcClient::closed_without_reply() {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd_, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A reset counts as closed; a time-out (EAGAIN) does not.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RpcClient::reset() {
  // Linger on with zero seconds makes close drop unsent data and send a reset.
  linger abort = {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  fd_ = -1;
}

}  // namespace local_invoke
