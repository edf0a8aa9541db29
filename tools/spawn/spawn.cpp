#include "tools/spawn/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace tools {

int spawn(const char* path, char* const argv[], char* const envp[], const SpawnOptions& options,
          pid_t* pid) {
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
