/*
 * Gives the session's poll() a pipe that other threads write to, and makes the request and trace
 * ids an invocation carries. wake() adds a byte and clear() drains them all, so several wakes may
 * collapse into one return of poll().
 */
#include "tools/local_invoke/side.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

namespace local_invoke {

Waker::Waker() {
  int fds[2];
  // Non-blocking at both ends: wake() must not stall on a full pipe, and clear() reads until the
  // pipe is empty, where a blocking read() would hang.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

Waker::~Waker() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void Waker::wake() {
  char byte = 1;
  // A full pipe already wakes the session.
  [[maybe_unused]] ssize_t n = write(write_fd_, &byte, 1);
}

void Waker::clear() {
  char buf[256];
  while (read(read_fd_, buf, sizeof buf) > 0) {
  }
}

std::string request_id_for(int number) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", number);
  return id;
}

std::string trace_id_for(const Options& options) {
  if (!options.trace_id.empty()) return options.trace_id;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The root's 96 bits are random, so that runs in the same second never share one.
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t high, low;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Keeps 32 bits for eight hex digits; with the sixteen of low that makes 24, or 96 bits.
    high = random() >> 32;
    low = random();
  }
  char trace[80];
  std::snprintf(trace, sizeof trace, "Root=1-%08llx-%08llx%016llx;Sampled=0",
                static_cast<unsigned long long>(seconds) & 0xffffffffULL,
                static_cast<unsigned long long>(high), static_cast<unsigned long long>(low));
  return trace;
}

}  // namespace local_invoke
