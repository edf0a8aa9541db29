// Raw-socket helpers the benchmarks and their floor program share. Header-only and free of the
// runtime, so the floor stays a plain static program.
#pragma once

#include <sys/socket.h>

#include <cstddef>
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

}  // namespace bench_support
