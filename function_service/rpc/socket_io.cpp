/*
 * Turns partial, interruptible socket calls into simple reads and complete writes: both retry on
 * EINTR and hand other failures back to the caller.
 */
#include "rpc/socket_io.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/net_text.h"

namespace function_service {

Status SocketSource::read_some(char* dst, std::size_t n, std::size_t* got) {
  *got = 0;
  if (pos_ == end_) {
    // A large read bypasses the buffer rather than copying through it.
    const bool direct = n >= kBufferSize;
    ssize_t r;
    do {
      r = ::recv(fd_, direct ? dst : buffer_, direct ? n : kBufferSize, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Status::error("read: " + errno_text(errno));
    if (direct) {
      *got = static_cast<std::size_t>(r);
      return Status();
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(r);
    // A recv of 0 is the peer's orderly close; *got is still 0, which reports the end of the
    // stream.
    if (end_ == 0) return Status();
  }
  // Buffered bytes go out before the socket is touched again, even for a large n: with 10 left and
  // n = 5000, k is 10.
  const std::size_t k = std::min(n, end_ - pos_);
  std::memcpy(dst, buffer_ + pos_, k);
  pos_ += k;
  *got = k;
  return Status();
}

int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // send may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace function_service
