// Runs a program as a child process for end-to-end tests: chosen environment, captured
// standard output and standard error, exit status or killing signal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;        // the killing signal, or 0
  bool timed_out = false;
};

struct ProcessOptions {
  std::string path = BOOTSTRAP_PATH;
  std::vector<std::string> args;  // after argv[0]
  // The child's whole environment (nothing is inherited).
  std::map<std::string, std::string> env;
  // Killed with SIGKILL after this long (then timed_out is set).
  std::chrono::milliseconds timeout{20000};
  // Instead of a captured pipe: standard output closed for reading before the child writes
  // (so its writes meet EPIPE).
  bool stdout_broken = false;
  bool stderr_broken = false;
  // Start the child with SIGPIPE ignored.
  bool ignore_sigpipe = false;
};

ProcessResult run_process(const ProcessOptions& options);

// A running child whose output is captured until it ends or is stopped.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Waits for the end (killing it after the timeout) and returns what it wrote.
  ProcessResult wait();
  // Sends SIGKILL, then waits.
  ProcessResult kill();
  // Standard output so far (non-blocking read of what is available).
  std::string read_stdout_now();
  // Reads both outputs until they end (killing the child after the timeout), handing `seen` each
  // piece of standard output as it comes, and `seen_err` (when given) each of standard error;
  // wait() then only reaps the child. It may run on a thread of its own while the others make no
  // call but pid() and a signal to the child.
  using Seen = std::function<void(std::string_view)>;
  void read_to_end(const Seen& seen, const Seen& seen_err = nullptr);

 private:
  void drain(bool block_until_eof, const Seen* seen = nullptr, const Seen* seen_err = nullptr);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  ProcessResult result_;
  bool done_ = false;
};

}  // namespace test_support
