#include "core/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

namespace function_service {
namespace {

std::mutex stdout_mutex;
std::mutex stderr_mutex;

[[noreturn]] void die_of_sigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // only if the signal could not be delivered
}

// Writes from the front of `bytes` until it is empty, or only once when `once`; 0 or the errno
// of the failed write.
int write_from(int fd, std::string_view& bytes, bool once) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) die_of_sigpipe();
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    if (once) break;
  }
  return 0;
}

// Almost every write goes out whole in one write(2), which no other writer can split, so it
// takes no lock. Only the rest of a partial write is serialised, so that it stays together.
int write_whole(std::mutex& mutex, int fd, std::string_view bytes) {
  if (int error = write_from(fd, bytes, true); error != 0 || bytes.empty()) return error;
  std::lock_guard<std::mutex> lock(mutex);
  return write_from(fd, bytes, false);
}

}  // namespace

void hold_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so writes still fail; the lowest free number is this one.
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

void ignore_sigpipe() {
  signal(SIGPIPE, SIG_IGN);
}

int write_stdout(std::string_view bytes) {
  return write_whole(stdout_mutex, STDOUT_FILENO, bytes);
}
int write_stderr(std::string_view bytes) {
  return write_whole(stderr_mutex, STDERR_FILENO, bytes);
}

}  // namespace function_service
