// The function under test as a child process: its standard output and standard error come back
// through pipes, line by line, and its end can be waited for among other descriptors (pidfd).
// It leads a process group of its own, and whatever it started in that group ends with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/status.h"

namespace local_invoke {

class Child {
 public:
  Child() = default;
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `path` with the tool's environment, changed by `env` (no value unsets); with a
  // `wrapper` (looked up on PATH) it starts `wrapper path` instead, which must become or await
  // the function. Either leads a process group of its own.
  function_service::Status start(const std::string& path,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 const std::string& wrapper = {});
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Descriptors to poll: the two pipes (-1 once closed) and the end of the child (-1 when the
  // kernel offers no pidfd; then poll with a short time-out and call reap()).
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }
  int end_fd() const { return end_fd_; }

  // Reads what the pipes hold now, without waiting; each whole line is handed to `line`.
  template <typename F>
  void drain(F&& line) {
    drain_one(out_fd_, out_partial_, false, line);
    drain_one(err_fd_, err_partial_, true, line);
  }
  // Hands over what is left of unfinished lines.
  template <typename F>
  void flush(F&& line) {
    if (!out_partial_.empty()) line(false, std::exchange(out_partial_, std::string()));
    if (!err_partial_.empty()) line(true, std::exchange(err_partial_, std::string()));
  }

  // True once the child has ended; fills how ("exit status 1", "killed by SIGKILL"). What is
  // left of its process group is killed before the child is reaped.
  bool reap(std::string* how);
  // The peak resident size of the last child reaped, in KiB (0 before that).
  long peak_kb() const { return peak_kb_; }
  // Signals the child's whole process group.
  void signal(int sig);
  // Waits for the end; the child is killed if it has not ended after `grace_ms`.
  std::string wait(int grace_ms);

 private:
  template <typename F>
  void drain_one(int& fd, std::string& partial, bool is_log, F& line) {
    for (;;) {
      char buf[8192];
      ssize_t got = fd < 0 ? 0 : read_some(fd, buf, sizeof buf);
      if (got < 0) return;  // nothing more for now
      if (got == 0) {
        close_fd(fd);
        return;
      }
      partial.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        line(is_log, partial.substr(start, nl - start));
      }
      partial.erase(0, start);
    }
  }
  static ssize_t read_some(int fd, char* buf, std::size_t size);
  static void close_fd(int& fd);
  void forget();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int end_fd_ = -1;
  long peak_kb_ = 0;
  std::string out_partial_;
  std::string err_partial_;
};

}  // namespace local_invoke
