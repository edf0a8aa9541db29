/*
 * Points the given descriptors at a fresh pipe, socket pair, unlinked temporary file or /dev/null
 * with dup2, and later puts them back from saved copies. For pipes and sockets a thread gathers
 * the bytes into got_ while the capture lasts; a file is read back in text() afterwards. Both
 * text() and the destructor go through restore(), which joins that thread, so got_ needs no lock.
 */
#include "tests/support/stream_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "function_service/core/std_streams.h"

namespace test_support {

const char* kind_name(StreamKind kind) {
  switch (kind) {
    case StreamKind::kPipe:
      return "pipe";
    case StreamKind::kSocket:
      return "socket";
    case StreamKind::kFile:
      return "file";
    case StreamKind::kNull:
      return "/dev/null";
    case StreamKind::kSlowPipe:
      return "slow pipe";
    case StreamKind::kSlowSocket:
      return "slow socket";
    case StreamKind::kNonBlockingPipe:
      return "non-blocking pipe";
  }
  return "?";
}

StreamCapture::StreamCapture(std::initializer_list<int> fds, StreamKind kind) : kind_(kind) {
  int write_fd = -1;
  if (kind == StreamKind::kFile) {
    char name[] = "/tmp/stream_capture_XXXXXX";
    write_fd = mkstemp(name);
    unlink(name);
    // The copy shares its file offset with write_fd, so it stands where the last write ended and
    // text() must seek back before reading.
    read_fd_ = dup(write_fd);
  } else if (kind == StreamKind::kNull) {
    write_fd = open("/dev/null", O_WRONLY);
  } else {
    int ends[2] = {-1, -1};
    const bool non_blocking = kind == StreamKind::kNonBlockingPipe;
    if (non_blocking) kind = StreamKind::kSlowPipe;
    if (kind == StreamKind::kPipe || kind == StreamKind::kSlowPipe) {
      if (pipe(ends) != 0) abort();
    } else if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
      abort();
    }
    const bool slow = kind == StreamKind::kSlowPipe || kind == StreamKind::kSlowSocket;
    if (kind == StreamKind::kSlowPipe) {
      fcntl(ends[1], F_SETPIPE_SZ, 4096);  // one page, the least a pipe holds
      // The flag belongs to the open file description, so the descriptors dup2 makes from this end
      // share it, while the reader's end still blocks.
      if (non_blocking) fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    } else if (kind == StreamKind::kSlowSocket) {
      const int least = 1;  // the kernel raises it to its least
      setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    }
    read_fd_ = ends[0];
    write_fd = ends[1];
    reader_ = std::thread([this, slow] {
      char buf[65536];
      const std::size_t piece = slow ? 512 : sizeof buf;
      for (ssize_t n; (n = read(read_fd_, buf, piece)) > 0;) {
        got_.append(buf, static_cast<std::size_t>(n));
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  if (write_fd < 0) abort();
  for (int fd : fds) {
    saved_.emplace_back(fd, dup(fd));
    dup2(write_fd, fd);
  }
  // Were this copy left open, the reader's read() would never return 0 and the join in restore()
  // would hang.
  close(write_fd);
  function_service::standard_streams_replaced();
}

StreamCapture::~StreamCapture() {
  restore();
  if (read_fd_ >= 0) close(read_fd_);
}

std::string StreamCapture::text() {
  restore();
  if (kind_ == StreamKind::kFile) {
    lseek(read_fd_, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = read(read_fd_, buf, sizeof buf)) > 0;) {
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  return got_;
}

// The reader sees the end once no descriptor holds the writing end.
void StreamCapture::restore() {
  for (auto& [fd, saved] : saved_) {
    dup2(saved, fd);
    close(saved);
  }
  // Emptied so that the destructor's call after text() does not dup2 from copies already closed.
  saved_.clear();
  function_service::standard_streams_replaced();
  if (reader_.joinable()) reader_.join();
}

}  // namespace test_support
