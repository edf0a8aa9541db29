#include "tools/local_invoke/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/spawn/spawn.h"

extern char** environ;

namespace local_invoke {

using function_service::Status;

namespace {

// What to try when the kernel refused the executable's format: most often a function built
// for the other architecture.
std::string exec_format_hint(const std::string& path) {
  unsigned char head[20] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : read(fd, head, sizeof head);
  if (fd >= 0) close(fd);
  if (got != sizeof head || std::memcmp(head,
                                        "\x7f"
                                        "ELF",
                                        4) != 0) {
    return " (it is neither an executable for this machine nor a script starting with #!)";
  }
  const unsigned machine = head[5] == 2 ? head[18] << 8 | head[19] : head[18] | head[19] << 8;
  if (machine == 183) {
    return " (it is built for aarch64: --wrapper qemu-aarch64-static runs it, with qemu from "
           "scripts/install.sh --arm64)";
  }
  if (machine == 62) return " (it is built for x86-64: --wrapper qemu-x86_64-static runs it)";
  return " (it is built for another machine, ELF machine " + std::to_string(machine) + ")";
}

}  // namespace

Child::~Child() {
  if (running()) {
    signal(SIGKILL);
    wait(0);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

Status Child::start(const std::string& path,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& wrapper) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Status::error("cannot start " + path + ": it is a folder, not an executable");
  }
  if (access(path.c_str(), X_OK) != 0) {
    return Status::error("cannot start " + path + ": " + std::strerror(errno));
  }
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!env.contains(name)) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = wrapper.empty() ? path : wrapper;
  std::string function = path;
  char* argv[] = {program.data(), wrapper.empty() ? nullptr : function.data(), nullptr};

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Status::error(std::string("pipe: ") + strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Status::error(std::string("pipe: ") + strerror(errno));
  }
  // Lambda gives a function no input; the tool's own may have been an event. The tool ignores
  // SIGPIPE for its sockets; the function starts as Lambda would start it.
  tools::SpawnOptions options;
  options.stdout_fd = out[1];
  options.stderr_fd = err[1];
  options.null_stdin = true;
  options.search_path = !wrapper.empty();  // a wrapper is named as on a command line
  // A group of its own: what it starts (a wrapper's child) can be ended with it, and the
  // terminal's Ctrl-C reaches the tool, which stops the function as the service would.
  options.own_process_group = true;
  // Killed with the tool, however the tool ends, so that it holds no port of the tool's.
  options.parent_death_signal = SIGKILL;
  int rc = tools::spawn(program.c_str(), argv, envp.data(), options, &pid_);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    close(err[0]);
    std::string message = "cannot start " + program + ": " + std::strerror(rc);
    if (rc == ENOEXEC) message += exec_format_hint(program);
    return Status::error(message);
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  end_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  out_partial_.clear();
  err_partial_.clear();
  peak_kb_ = 0;
  return Status();
}

ssize_t Child::read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t got = read(fd, buf, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

void Child::close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool Child::reap(std::string* how) {
  if (!running()) return false;
  // Seen ended but not yet reaped, the child keeps its pid and so its group's id: the rest of
  // the group can be killed without hitting a stranger.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;
  kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  rusage usage{};
  do {
    got = wait4(pid_, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  if (got >= 0) peak_kb_ = usage.ru_maxrss;
  if (got < 0) {
    *how = "ended (" + std::string(std::strerror(errno)) + ")";
  } else if (WIFEXITED(status)) {
    *how = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    *how = name != nullptr ? std::string("killed by SIG") + name
                           : "killed by signal " + std::to_string(sig);
  } else {
    *how = "ended";
  }
  forget();
  return true;
}

void Child::forget() {
  pid_ = -1;
  close_fd(end_fd_);
}

void Child::signal(int sig) {
  if (running()) kill(-pid_, sig);
}

std::string Child::wait(int grace_ms) {
  std::string how;
  for (int waited = 0; running(); waited += 10) {
    if (reap(&how)) break;
    if (waited >= grace_ms) signal(SIGKILL);
    usleep(10000);
  }
  return how;
}

}  // namespace local_invoke
