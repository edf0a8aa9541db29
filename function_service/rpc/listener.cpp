#include "rpc/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/net_text.h"
#include "rpc/socket_io.h"

namespace function_service {
namespace {

// getaddrinfo would take " 80" or "70000" (as 4464) for numbers, so digits are checked here and
// names go to the services database.
Status port_number(std::string_view port, std::uint16_t* number) {
  if (!port.empty() &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) {
        return Status::error("listen tcp: address localhost:" + std::string(port) +
                             ": invalid port");
      }
    }
    *number = static_cast<std::uint16_t>(value);
    return Status();
  }
  const std::string name(port);
  servent entry;
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Status::error("listen tcp: lookup port " + name + ": unknown port");
  }
  *number = ntohs(static_cast<std::uint16_t>(found->s_port));
  return Status();
}

}  // namespace

Status listen_rpc(std::string_view port, RpcListener* listener) {
  std::uint16_t number = 0;
  if (Status s = port_number(port, &number); !s.ok()) return s;

  // localhost is loopback by definition, and its first IPv4 address is 127.0.0.1: no name
  // service is asked, so a static function listens even where none can be loaded.
  sockaddr_in loopback = {};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(number);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const sockaddr* chosen = reinterpret_cast<const sockaddr*>(&loopback);
  const std::string address = address_text(chosen);
  auto failed = [&](const char* step, int err) {
    return Status::error("listen tcp " + address + ": " + step + ": " + errno_text(err));
  };

  Status status;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    status = failed("socket", errno);
  } else {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      status = failed("setsockopt", errno);
    } else if (::bind(fd, chosen, sizeof loopback) != 0) {
      status = failed("bind", errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      status = failed("listen", errno);
    }
  }
  if (!status.ok()) {
    if (fd >= 0) ::close(fd);
    return status;
  }

  // Port 0 binds an ephemeral port: name the one really bound.
  sockaddr_storage bound = {};
  socklen_t len = sizeof bound;
  listener->address = getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0
                          ? address_text(reinterpret_cast<const sockaddr*>(&bound))
                          : address;
  listener->fd = fd;
  return Status();
}

Status accept_rpc(const RpcListener& listener, int* fd) {
  for (;;) {
    int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      // Replies are written whole; a small one must not wait for the peer's delayed ACK.
      int on = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      *fd = conn;
      return Status();
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    const bool exhausted = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    return Status::error(exhausted ? StatusCode::kExhausted : StatusCode::kFailed,
                         "accept tcp " + listener.address + ": accept4: " + errno_text(err));
  }
}

}  // namespace function_service
