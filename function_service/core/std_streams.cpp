#include "core/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace function_service {
namespace {

// One for both streams, which are often the same pipe (the service collects both into the
// function's log). A write holds it exclusively from its first byte to its last, so nothing
// lands between the parts of a partial write. Writers are preferred, so a long write is not
// starved by a stream of short ones.
pthread_rwlock_t stream_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// Only a write the kernel keeps whole by itself (at most PIPE_BUF bytes to a stream of the kind
// kShortWhole, below) may go out beside others like it, without the lock: it counts itself in
// its thread's slot, so threads on different CPUs do not pass one lock's line between them on every
// write. An exclusive holder raises `exclusive` and waits for the counted writes to end; a short
// write that finds it raised waits the holder out under the lock, sharing it.
struct alignas(64) ShortWrites {
  std::atomic<int> running{0};
};
constexpr unsigned kSlots = 16;
ShortWrites short_writes[kSlots];
std::atomic<bool> exclusive{false};
std::atomic<unsigned> next_slot{0};

ShortWrites& my_slot() {
  thread_local ShortWrites* slot = &short_writes[next_slot.fetch_add(1) % kSlots];
  return *slot;
}

void wait_for_short_writes() {
  for (ShortWrites& s : short_writes) {
    // A short write is one system call, which a full pipe may hold up for long.
    for (int spins = 0; s.running.load() != 0; ++spins) {
      if (spins < 64) {
        sched_yield();
      } else {
        timespec pause{0, 50 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
  }
}

[[noreturn]] void die_of_sigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // only if the signal could not be delivered
}

// 0, or the errno of the failed write. A stream someone made non-blocking (the descriptor's
// open file may be shared with the process that gave it) is waited on when full, as a blocking
// one would be, rather than losing the line.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) die_of_sigpipe();
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Since Linux 3.14 a write to a regular file takes its offset and moves it in one step, so
// writers sharing the open file never overlap (write(2)); before, only O_APPEND did (open(2)).
bool offset_moves_with_write() {
  static const bool moves = [] {
    utsname name;
    unsigned major = 0, minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%u.%u", &major, &minor) == 2 &&
           (major > 3 || (major == 3 && minor >= 14));
  }();
  return moves;
}

// What each stream is, asked once and kept: a descriptor does not change its type between
// writes unless someone replaces it, which a failing write prompts us to look again for.
//   kShortWhole: the kernel lands a write of at most PIPE_BUF bytes whole beside other writers:
//     a pipe or FIFO (pipe(7)), or a regular file whose offset the write moves atomically.
//   kDiscarded: /dev/null, which takes every write whole and keeps nothing (null(4)).
//   kLocked: the rest, terminals and sockets among them, which may take part of a write when
//     full or interrupted and let another writer's bytes in before the rest.
enum : int { kUnknown, kShortWhole, kDiscarded, kLocked };
std::atomic<int> stream_kind[2] = {kUnknown, kUnknown};

std::atomic<int>& kind_of(int fd) {
  return stream_kind[fd == STDERR_FILENO ? 1 : 0];
}

int look_up_kind(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return kLocked;
  if (S_ISFIFO(st.st_mode)) return kShortWhole;
  if (S_ISREG(st.st_mode)) {
    if (offset_moves_with_write()) return kShortWhole;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_APPEND) != 0 ? kShortWhole : kLocked;
  }
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return kDiscarded;
  return kLocked;
}

int stream_kind_of(int fd) {
  std::atomic<int>& kind = kind_of(fd);
  int k = kind.load(std::memory_order_relaxed);
  if (k == kUnknown) {
    k = look_up_kind(fd);
    kind.store(k, std::memory_order_relaxed);
  }
  return k;
}

}  // namespace

void standard_streams_replaced() {
  for (std::atomic<int>& kind : stream_kind) kind.store(kUnknown, std::memory_order_relaxed);
}

namespace {

int write_whole(int fd, std::string_view bytes) {
  const int kind = stream_kind_of(fd);
  int error = 0;
  if (kind == kDiscarded) {
    // Nothing of it can be seen beside another write, so it need not wait for any.
    error = write_all(fd, bytes);
  } else if (kind == kShortWhole && bytes.size() <= PIPE_BUF) {
    // A pipe takes such a write all at once, or none of it. A regular file may still take
    // part (its disk fills; a signal interrupts it on a network or FUSE file system): the rest
    // goes at once in a write of its own, and other short writes, each whole, may land before
    // it; a long write cannot, for it waits until this one is done. The kernel holds the file's
    // offset for us only within one call, and holding the short writes off would take the lock
    // on every one of them, which is what this path avoids; a file that took part of a write
    // seldom takes more.
    ShortWrites& slot = my_slot();
    slot.running.fetch_add(1);
    if (!exclusive.load()) {
      error = write_all(fd, bytes);
      slot.running.fetch_sub(1);
    } else {
      slot.running.fetch_sub(1);
      pthread_rwlock_rdlock(&stream_lock);
      error = write_all(fd, bytes);
      pthread_rwlock_unlock(&stream_lock);
    }
  } else {
    pthread_rwlock_wrlock(&stream_lock);
    exclusive.store(true);
    wait_for_short_writes();
    error = write_all(fd, bytes);
    exclusive.store(false);
    pthread_rwlock_unlock(&stream_lock);
  }
  if (error != 0) kind_of(fd).store(kUnknown, std::memory_order_relaxed);
  return error;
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
  return write_whole(STDOUT_FILENO, bytes);
}
int write_stderr(std::string_view bytes) {
  return write_whole(STDERR_FILENO, bytes);
}

}  // namespace function_service
