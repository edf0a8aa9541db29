// A standard stream sent, while the capture lasts, to a stream of the kind a function may be
// given: a pipe or a socket drained by a reader thread (so long writes are split by the kernel,
// as they are in service), or a regular file, or /dev/null (whose text is empty). The slow
// pipe and socket hold little and are drained a little at a time, so the kernel takes writes a
// part at a time: on the socket even writes of a few thousand bytes, on the pipe those longer
// than PIPE_BUF. The non-blocking pipe is a slow pipe whose writing end is O_NONBLOCK, as a
// parent may leave it: a write that finds it full fails with EAGAIN. text() ends the capture and
// gives what was written. Several descriptors may share one capture, as standard output and error
// may share one pipe.
#pragma once

#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

enum class StreamKind { kPipe, kSocket, kFile, kNull, kSlowPipe, kSlowSocket, kNonBlockingPipe };

const char* kind_name(StreamKind kind);

class StreamCapture {
 public:
  StreamCapture(std::initializer_list<int> fds, StreamKind kind);
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  ~StreamCapture();

  std::string text();

 private:
  void restore();

  StreamKind kind_;
  std::vector<std::pair<int, int>> saved_;  // (descriptor, its saved copy)
  int read_fd_ = -1;
  std::thread reader_;
  std::string got_;
};

}  // namespace test_support
