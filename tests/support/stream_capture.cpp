#include "tests/support/stream_capture.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
  }
  return "?";
}

StreamCapture::StreamCapture(std::initializer_list<int> fds, StreamKind kind) : kind_(kind) {
  int write_fd = -1;
  if (kind == StreamKind::kFile) {
    char name[] = "/tmp/stream_capture_XXXXXX";
    write_fd = mkstemp(name);
    unlink(name);
    read_fd_ = dup(write_fd);
  } else {
    int ends[2] = {-1, -1};
    if (kind == StreamKind::kPipe) {
      if (pipe(ends) != 0) abort();
    } else if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
      abort();
    }
    read_fd_ = ends[0];
    write_fd = ends[1];
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = read(read_fd_, buf, sizeof buf)) > 0;) {
        got_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  for (int fd : fds) {
    saved_.emplace_back(fd, dup(fd));
    dup2(write_fd, fd);
  }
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
  saved_.clear();
  function_service::standard_streams_replaced();
  if (reader_.joinable()) reader_.join();
}

}  // namespace test_support
