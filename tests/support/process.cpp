/*
 * Starts a child program with its two outputs on pipes, gathers what it writes and reports how it
 * ended. The constructor spawns the child and fixes its deadline; drain() does the reading for
 * read_stdout_now(), read_to_end() and wait(), adding to result_ and setting each descriptor to -1
 * at its end of file. Reaping happens in wait() alone, which drains first and then marks the
 * process done, so that later calls return the stored result.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tools/spawn/spawn.h"

#if defined(__SANITIZE_THREAD__)
#define TEST_SUPPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_SUPPORT_TSAN 1
#endif
#endif

#if defined(TEST_SUPPORT_TSAN)
// ThreadSanitizer waits a second at exit whenever a second thread exists, as the runtime's
// shutdown thread always does: a test program that plays a function would seem to outlive the
// short time-outs some tests give it.
extern "C" const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}
#endif

namespace test_support {

Process::Process(const ProcessOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_strings is full, because growing that vector would move
  // the strings and leave the pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = options.path;
  std::vector<std::string> arg_strings = options.args;
  std::vector<char*> argv = {path.data()};
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (options.stdout_broken) close(out[0]);
  if (options.stderr_broken) close(err[0]);
  tools::SpawnOptions spawn_options;
  spawn_options.stdout_fd = out[1];
  spawn_options.stderr_fd = err[1];
  spawn_options.ignore_sigpipe = options.ignore_sigpipe;
  int rc = tools::spawn(path.c_str(), argv.data(), envp.data(), spawn_options, &pid_);
  // The parent must give up its copies of the write ends: while one stays open, reading never
  // meets end of file and drain(true) could not finish.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
  out_fd_ = options.stdout_broken ? -1 : out[0];
  err_fd_ = options.stderr_broken ? -1 : err[0];
  deadline_ = std::chrono::steady_clock::now() + options.timeout;
}

Process::~Process() {
  if (!done_) kill();
}

void Process::drain(bool block_until_eof, const Seen* seen, const Seen* seen_err) {
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    int wait_ms = 0;
    if (block_until_eof) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      // Past the deadline the child is killed, but reading goes on in rounds of up to a second, so
      // output still in the pipes is kept.
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        result_.timed_out = true;
        wait_ms = 1000;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (!block_until_eof) return;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up may come without POLLIN, so any event leads to a read, which then returns 0 and
      // closes the descriptor below.
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& into = fds[i].fd == out_fd_ ? result_.out : result_.err;
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
        const Seen* to = fds[i].fd == out_fd_ ? seen : seen_err;
        if (to != nullptr && *to) (*to)(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        close(fd);
        fd = -1;
      }
    }
  }
}

std::string Process::read_stdout_now() {
  drain(false);
  return result_.out;
}

void Process::read_to_end(const Seen& seen, const Seen& seen_err) {
  drain(true, &seen, &seen_err);
}

ProcessResult Process::wait() {
  if (done_) return result_;
  // Reading comes before waitpid(): a child with more output than a pipe holds would block in its
  // write and never exit.
  drain(true);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  done_ = true;
  return result_;
}

ProcessResult Process::kill() {
  // After reaping, the pid may name an unrelated process, so no signal is sent then.
  if (!done_) ::kill(pid_, SIGKILL);
  return wait();
}

ProcessResult run_process(const ProcessOptions& options) {
  return Process(options).wait();
}

}  // namespace test_support
