/*
 * Picks ports for servers about to start and speaks the RPC protocol to them over one blocking
 * loopback socket. A call is encoded as a header record and an argument record into one buffer and
 * then sent; a reply is decoded as a header, which decides the type of the record after it. The
 * encoder and decoder live as long as the connection, so calls must be sent in the order they were
 * encoded and replies read whole.
 */
#include "tools/rpc_client/rpc_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace local_invoke {

using function_service::Status;

namespace {

// Port 0 leaves the choice to bind. Port and address are stored in network byte order.
sockaddr_in loopback(int port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The kernel's own choices for bind to port 0 and for connect, [low, high].
bool ephemeral_range(int* low, int* high) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  long a = 0, b = 0;
  // A missing or malformed file gives false and leaves both outputs untouched.
  if (!(in >> a >> b) || a < 1 || b > 65535 || a > b) return false;
  *low = static_cast<int>(a);
  *high = static_cast<int>(b);
  return true;
}

// Binds without listening and closes at once, so the answer holds only for that moment. Running
// out of descriptors also reads as not bindable.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Returns -1 on failure; getsockname is what reveals the port bind chose.
int kernel_chosen_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

int free_port() {
  // Outside the ephemeral range: a port the kernel picked would be free for every other
  // program's next bind or connect too, until the one it is for binds it, which on a busy
  // machine can be long after. Nor one of this process's last picks, still on their way.
  constexpr int kFirst = 1024;
  constexpr std::size_t kRemembered = 64;
  static std::mutex mu;
  static std::deque<int> recent;
  static std::mt19937 random{std::random_device{}()};
  int low = 0, high = 0;
  if (ephemeral_range(&low, &high)) {
    // With a range of 32768 to 60999, below is 31744 (1024 to 32767) and above is 4536 (61000 to
    // 65535).
    const int below = std::max(0, low - kFirst), above = 65535 - high;
    // The sum is checked because the distribution needs a non-empty interval.
    for (int attempt = 0; below + above > 0 && attempt < 100; ++attempt) {
      int port;
      {
        std::lock_guard<std::mutex> lock(mu);
        const int n = std::uniform_int_distribution<int>(0, below + above - 1)(random);
        // Joins the two stretches: in that example n = 31743 gives 32767 and n = 31744 gives
        // 61000.
        port = n < below ? kFirst + n : high + 1 + (n - below);
        if (std::find(recent.begin(), recent.end(), port) != recent.end()) continue;
      }
      if (!bindable(port)) continue;
      std::lock_guard<std::mutex> lock(mu);
      recent.push_back(port);
      if (recent.size() > kRemembered) recent.pop_front();
      return port;
    }
  }
  // Reached when the range is unknown, leaves no room, or 100 attempts failed.
  return kernel_chosen_port();
}

std::unique_ptr<RpcClient> RpcClient::connect(int port, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Each attempt takes a new socket, since one whose connect failed can't be portably reused.
    // Even with zero patience there is one attempt.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return std::make_unique<RpcClient>(fd);
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= give_up) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// decoder_ reads through source_, which must therefore stay declared before it.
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
  // `argument` is untyped, so it must point to the struct that `type` describes.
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
  // A failed call still carries a record after its header; it is read and dropped so that the next
  // read starts at a header.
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

bool RpcClient::closed_without_reply() {
  // A byte that does arrive is consumed, so no reply can be read properly afterwards.
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd_, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A reset counts as closed; a time-out (EAGAIN) does not.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RpcClient::reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger abort = {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  fd_ = -1;
}

}  // namespace local_invoke
