#include "tools/spawn/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tools {

namespace {

// Puts `fd` at `target` for the program, even when it already is there (dup2 would then keep
// its close-on-exec flag).
bool place(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// posix_spawn cannot ask for a parent-death signal, so this is a fork whose child calls only
// async-signal-safe functions before the exec; an exec failure comes back on a pipe.
int fork_and_exec(const char* path, char* const argv[], char* const envp[],
                  const SpawnOptions& options, pid_t* pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    return e;
  }
  if (child == 0) {
    int e = 0;
    if (options.own_process_group && setpgid(0, 0) != 0) e = errno;
    if (e == 0 && prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) e = errno;
    // The parent may have ended before the signal was asked for.
    if (e == 0 && getppid() != parent) _exit(127);
    if (e == 0 && options.null_stdin) {
      const int in = open("/dev/null", O_RDONLY);
      if (in < 0 || !place(in, STDIN_FILENO)) e = errno;
    }
    if (e == 0 && !place(options.stdout_fd, STDOUT_FILENO)) e = errno;
    if (e == 0 && !place(options.stderr_fd, STDERR_FILENO)) e = errno;
    struct sigaction action = {};
    action.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (e == 0) {
      if (options.search_path) {
        execvpe(path, argv, envp);
      } else {
        execve(path, argv, envp);
      }
      e = errno;
    }
    while (write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    _exit(127);
  }
  close(report[1]);
  int e = 0;
  ssize_t got;
  do {
    got = read(report[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof e)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  *pid = child;
  return 0;
}

}  // namespace

int spawn(const char* path, char* const argv[], char* const envp[], const SpawnOptions& options,
          pid_t* pid) {
  if (options.parent_death_signal != 0) return fork_and_exec(path, argv, envp, options, pid);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.null_stdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  if (!options.ignore_sigpipe) sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // An ignored SIGPIPE reaches the child only by inheritance, so it is ignored here while
  // spawning and then put back as it was.
  struct sigaction old_action;
  if (options.ignore_sigpipe) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_action);
  }
  int rc = options.search_path ? posix_spawnp(pid, path, &actions, &attr, argv, envp)
                               : posix_spawn(pid, path, &actions, &attr, argv, envp);
  if (options.ignore_sigpipe) sigaction(SIGPIPE, &old_action, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace tools
