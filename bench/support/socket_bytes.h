// Raw-socket helpers the benchmarks and their floor program share. Header-only and free of the
// runtime, so the floor stays a plain static program.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace bench_support {

// Sends all `n` bytes; false when the peer has gone.
inline bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Content-Length's value in a head the benchmark itself shaped; 0 when absent.
inline std::size_t content_length(std::string_view head) {
  constexpr std::string_view kName = "\r\nContent-Length: ";
  std::size_t p = head.find(kName);
  if (p == head.npos) return 0;
  std::size_t n = 0;
  for (p += kName.size(); p < head.size() && head[p] >= '0' && head[p] <= '9'; ++p) {
    n = n * 10 + static_cast<std::size_t>(head[p] - '0');
  }
  return n;
}

// Accepts connections one at a time, for ever, and answers each request on them (a head and
// its Content-Length body, read into `buf`) with reply_for(the request's first byte).
template <class ReplyFor>
[[noreturn]] void serve_one_by_one(int listen_fd, char* buf, std::size_t cap, ReplyFor reply_for) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t have = 0;
    for (bool open = true; open;) {
      ssize_t n = ::recv(fd, buf + have, cap - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      for (;;) {
        std::string_view bytes(buf, have);
        std::size_t end = bytes.find("\r\n\r\n");
        if (end == bytes.npos) break;
        std::size_t total = end + 4 + content_length(bytes.substr(0, end + 4));
        if (total > have) break;
        std::string_view reply = reply_for(bytes[0]);
        if (!send_all(fd, reply.data(), reply.size())) {
          open = false;
          break;
        }
        std::memmove(buf, buf + total, have - total);
        have -= total;
      }
      if (have == cap) break;
    }
    ::close(fd);
  }
}

}  // namespace bench_support
