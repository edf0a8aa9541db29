#include "bench/function_bench/child.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace function_bench {
namespace {

// Syscalls are counted with the raw_syscalls:sys_enter tracepoint through perf_event_open.
int g_syscall_tracepoint = [] {
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream in(path);
    int id = -1;
    if (in >> id) return id;
  }
  return -1;
}();

// A counter of syscalls made by children this thread starts after it, from their exec on
// (inherited disabled, enabled by the exec; a child's count joins this one when it ends); -1
// where not permitted.
int open_syscall_counter() {
  if (g_syscall_tracepoint < 0) return -1;
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = static_cast<std::uint64_t>(g_syscall_tracepoint);
  attr.disabled = 1;
  attr.enable_on_exec = 1;
  attr.inherit = 1;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// The write end of a pipe whose bytes are read and thrown away.
int drained_pipe() {
  static const int write_end = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::abort();
    }
    std::thread([fd = ends[0]] {
      static char sink[1 << 16];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    }).detach();
    return ends[1];
  }();
  return write_end;
}

}  // namespace

Child spawn(const std::string& path, const std::vector<std::string>& env, const cpu_set_t* cpus,
            std::vector<std::string> args, bool to_pipe) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child inherits the spawning thread's mask, set only around the spawn.
  cpu_set_t saved;
  if (cpus != nullptr) {
    sched_getaffinity(0, sizeof saved, &saved);
    sched_setaffinity(0, sizeof *cpus, cpus);
  }
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int out = to_pipe ? drained_pipe() : null;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  Child c;
  c.counter = open_syscall_counter();
  c.started = Clock::now();
  if (::posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  if (cpus != nullptr) sched_setaffinity(0, sizeof saved, &saved);
  return c;
}

Ended reap(Child& c) {
  int status = 0;
  rusage ru{};
  ::wait4(c.pid, &status, 0, &ru);
  Ended e;
  e.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - c.started).count();
  auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + static_cast<double>(tv.tv_usec); };
  e.cpu_us = us(ru.ru_utime) + us(ru.ru_stime);
  e.faults = static_cast<double>(ru.ru_minflt + ru.ru_majflt);
  e.maxrss_kib = static_cast<double>(ru.ru_maxrss);
  e.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  if (c.counter >= 0) {
    std::uint64_t n = 0;
    if (::read(c.counter, &n, sizeof n) == sizeof n) e.syscalls = static_cast<double>(n);
    ::close(c.counter);
  }
  return e;
}

}  // namespace function_bench
