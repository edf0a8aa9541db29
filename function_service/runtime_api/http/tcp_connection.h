// TcpConnection: a connected, blocking TCP socket for the HTTP client, with keep-alive probes
// every 30 s and Nagle off. Dial resolves the name and connects within one deadline: address
// literals and localhost names (127.0.0.1, then ::1) without a lookup, other names through the
// C library on a thread of its own, abandoned if it hangs. Error texts are lower case and name the
// operation and both ends ("read tcp 127.0.0.1:40000->127.0.0.1:9001: read: connection reset
// by peer"). Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

class TcpConnection {
 public:
  static Status dial(std::string_view host, std::string_view port,
                     std::chrono::milliseconds timeout, std::unique_ptr<TcpConnection>& out);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Sends `a` then `b` in one writev (continued only after a partial write). `written` counts
  // the bytes that left, also on failure.
  Status write(std::string_view a, std::string_view b, std::size_t& written);
  // The same for several pieces, in order. REQUIRES: at most kMaxPieces of them.
  static constexpr std::size_t kMaxPieces = 8;
  Status write(std::span<const std::string_view> pieces, std::size_t& written);
  // Receives once into `data` (at most `size` bytes); `n` is 0 at the peer's orderly close.
  Status read_some(char* data, std::size_t size, std::size_t& n);

  // Waits until bytes (or the peer's close) can be read; false after `ms` milliseconds.
  bool wait_readable(int ms);

  // Looks, without blocking and in one receive, at an idle connection. kBytes: `n` bytes were
  // received into `data`; kClosed: the peer closed or reset it.
  enum class Idle { kQuiet, kClosed, kBytes };
  Idle poll_idle(char* data, std::size_t size, std::size_t& n);

 private:
  TcpConnection(int fd, std::string local, std::string peer);
  Status failure(const char* op, int err) const;

  int fd_;
  std::string local_;  // "ip:port"
  std::string peer_;
};

}  // namespace function_service
