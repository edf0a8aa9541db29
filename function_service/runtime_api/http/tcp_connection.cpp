/*
 * Opens TCP connections within a deadline and does blocking reads and writes on them. dial()
 * resolves the host, then tries the addresses in order until one connects, with one deadline for
 * the lookup and all attempts. The socket is non-blocking while connecting and is switched to
 * blocking before a TcpConnection takes it over, which closes it when destroyed. Waits, reads and
 * writes interrupted by a signal are repeated.
 */
#include "runtime_api/http/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net_text.h"

namespace function_service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// getaddrinfo on a thread of its own, so that a lookup which hangs past the deadline is left
// behind instead of holding the caller.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<Address> addresses;
};

// Takes everything by value because it may outlive the caller: after a timeout, its shared_ptr
// alone keeps the Lookup alive.
void run_lookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  std::vector<Address> found;
  for (addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    found.push_back(a);
  }
  if (list != nullptr) freeaddrinfo(list);
  // The lock is held just to publish the result, not during getaddrinfo, so the waiter can time
  // out.
  std::lock_guard<std::mutex> lock(lookup->mu);
  lookup->rc = rc;
  lookup->addresses = std::move(found);
  lookup->done = true;
  lookup->cv.notify_all();
}

// Fills in an address without any lookup when host is an IP literal and port a decimal number up
// to 65535; false leaves the host to the other steps of resolve().
bool numeric(std::string_view host, std::string_view port, Address& out) {
  int p = 0;
  for (char c : port) {
    // Stopping once p passes 65535 keeps the multiplication below from overflowing on long input:
    // "700000" is refused at its sixth digit, while "70000" gets through the loop and fails the
    // test after it.
    if (c < '0' || c > '9' || p > 65535) return false;
    p = p * 10 + (c - '0');
  }
  if (port.empty() || p > 65535) return false;
  unsigned char ip[16];
  const int family = parse_ip_literal(host, ip);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&in->sin_addr, ip, 4);
    out.length = sizeof(sockaddr_in);
    return true;
  }
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&in6->sin6_addr, ip, 16);
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// On success out holds at least one address, which dial() relies on: with an empty list it would
// return an ok Status and no connection.
Status resolve(std::string_view host, std::string_view port, Clock::time_point deadline,
               std::vector<Address>& out) {
  Address a;
  if (numeric(host, port, a)) {
    out.push_back(a);
    return Status();
  }
  // Loopback names are answered here, not by the C library, whose name-service modules a static
  // function may be unable to load: IPv4 first, as the listeners of local services mostly are.
  if (is_localhost_name(host)) {
    for (std::string_view loopback : {"127.0.0.1", "::1"}) {
      Address fresh;  // numeric() fills in only its family's fields
      if (numeric(loopback, port, fresh)) out.push_back(fresh);
    }
    if (!out.empty()) return Status();
  }
  auto lookup = std::make_shared<Lookup>();
  std::thread(run_lookup, lookup, std::string(host), std::string(port)).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate covers a lookup that finished before the wait began, and spurious wakeups.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Status::error("dial tcp: lookup " + std::string(host) + ": i/o timeout");
  }
  if (lookup->rc != 0) {
    std::string why = lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA
                          ? "no such host"
                          : std::string(gai_strerror(lookup->rc));
    for (char& c : why) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Status::error("dial tcp: lookup " + std::string(host) + ": " + why);
  }
  if (lookup->addresses.empty()) {
    return Status::error("dial tcp: lookup " + std::string(host) + ": no such host");
  }
  out = std::move(lookup->addresses);
  return Status();
}

// Connects one address before the deadline; the socket or -1 with `error` set.
int connect_one(const Address& a, Clock::time_point deadline, Status& error) {
  const std::string where = address_text(reinterpret_cast<const sockaddr*>(&a.storage));
  // Non-blocking, so connect() returns at once and the wait below can end at the deadline.
  int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = Status::error("dial tcp " + where + ": socket: " + errno_text(errno));
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // left is cut to whole milliseconds, so 0.6 ms counts as none.
      if (left <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) continue;
      socklen_t len = sizeof err;
      // Writable means the attempt is over, not that it worked; SO_ERROR holds the outcome, 0 for
      // connected.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
    // ETIMEDOUT can also come from the kernel before the deadline; that falls through to the
    // connect error below.
    if (err == ETIMEDOUT && Clock::now() >= deadline) {
      ::close(fd);
      error = Status::error("dial tcp " + where + ": i/o timeout");
      return -1;
    }
  }
  if (err != 0) {
    ::close(fd);
    error = Status::error("dial tcp " + where + ": connect: " + errno_text(err));
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  // write() and read_some() count on blocking calls and do not retry on EAGAIN; poll_idle() asks
  // for a non-blocking receive itself.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1, idle = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Status TcpConnection::dial(std::string_view host, std::string_view port,
                           std::chrono::milliseconds timeout, std::unique_ptr<TcpConnection>& out) {
  const auto deadline = Clock::now() + timeout;
  std::vector<Address> addresses;
  Status s = resolve(host, port, deadline, addresses);
  if (!s.ok()) return s;
  Status first;
  for (const Address& a : addresses) {
    Status error;
    int fd = connect_one(a, deadline, error);
    if (fd >= 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      out.reset(new TcpConnection(fd, address_text(reinterpret_cast<sockaddr*>(&local)),
                                  address_text(reinterpret_cast<const sockaddr*>(&a.storage))));
      return Status();
    }
    // If all addresses fail, the first one's error is reported.
    if (first.ok()) first = error;
  }
  return first;
}

TcpConnection::TcpConnection(int fd, std::string local, std::string peer)
    : fd_(fd), local_(std::move(local)), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() {
  ::close(fd_);
}

// Gives "read tcp LOCAL->PEER: read: reason" for a read. err is passed in, as building the text
// could change errno.
Status TcpConnection::failure(const char* op, int err) const {
  return Status::error(std::string(op) + " tcp " + local_ + "->" + peer_ + ": " + op + ": " +
                       errno_text(err));
}

Status TcpConnection::write(std::string_view a, std::string_view b, std::size_t& written) {
  const std::string_view pieces[] = {a, b};
  return write(pieces, written);
}

// Sends the pieces in order as one stream, looping until all are gone. On failure written still
// tells how many bytes the kernel took, the count the resend rule asks for.
Status TcpConnection::write(std::span<const std::string_view> pieces, std::size_t& written) {
  written = 0;
  assert(pieces.size() <= kMaxPieces);
  // Where asserts are off, a broken contract still fails out loud rather than cut the bytes.
  if (pieces.size() > kMaxPieces) return Status::error("write: more pieces than one write takes");
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  while (written < total) {
    iovec iov[kMaxPieces];
    std::size_t count = 0;
    // Rebuilds the list from written after a partial send. With pieces of 10 and 20 bytes and 14
    // written, the first is skipped, skip falls to 4, and the second goes from offset 4 with 16
    // bytes left. Empty pieces are skipped too.
    std::size_t skip = written;
    for (std::string_view p : pieces) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      iov[count++] = {const_cast<char*>(p.data()) + skip, p.size() - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error rather than a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", errno);
    written += static_cast<std::size_t>(n);
  }
  return Status();
}

// An ok Status with n at 0 means the peer closed its side, given a non-zero size.
Status TcpConnection::read_some(char* data, std::size_t size, std::size_t& n) {
  for (;;) {
    ssize_t got = ::recv(fd_, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      n = 0;
      return failure("read", errno);
    }
    n = static_cast<std::size_t>(got);
    return Status();
  }
}

bool TcpConnection::wait_readable(int ms) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  // A poll error also counts as readable, so that the next read reports it; just a timeout gives
  // false.
  return rc != 0;
}

TcpConnection::Idle TcpConnection::poll_idle(char* data, std::size_t size, std::size_t& n) {
  n = 0;
  // One non-blocking receive answers both questions: anything sent, or the connection gone.
  ssize_t got;
  do {
    got = ::recv(fd_, data, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Idle::kQuiet;
  // Zero is an orderly close and a negative value a failed socket; neither is worth keeping. size
  // must be above 0, since an empty receive would look like a close.
  if (got <= 0) return Idle::kClosed;
  n = static_cast<std::size_t>(got);
  return Idle::kBytes;
}

}  // namespace function_service
