// Starting a program as a child process with its standard output and standard error on pipes,
// shared by the local invoke tool and the end-to-end tests.
#pragma once

#include <sys/types.h>

namespace tools {

struct SpawnOptions {
  int stdout_fd = -1;  // becomes the child's standard output
  int stderr_fd = -1;  // becomes the child's standard error
  // Standard input from /dev/null rather than the caller's.
  bool null_stdin = false;
  // The child starts with SIGPIPE ignored rather than at its default action.
  bool ignore_sigpipe = false;
  // `path` without a slash is looked up on PATH.
  bool search_path = false;
  // The child leads a new process group (its pid is the group's id).
  bool own_process_group = false;
  // Non-zero: the child gets this signal when the thread that started it ends, the whole
  // caller included, however it ends (SIGKILL too). REQUIRES: the starting thread outlives the
  // child's wanted life.
  int parent_death_signal = 0;
};

// Starts `path` with `argv` and the whole environment `envp`, no signal blocked; returns 0 and
// sets `*pid`, or returns the error number. REQUIRES: every descriptor the child must not keep
// is close-on-exec.
int spawn(const char* path, char* const argv[], char* const envp[], const SpawnOptions& options,
          pid_t* pid);

}  // namespace tools
