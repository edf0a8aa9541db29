// The measured programs as child processes: started with exactly the environment given,
// optionally held to a set of CPUs, and reaped with what the kernel counted of their life
// (wall and CPU time, page faults, peak RSS, context switches, syscalls from exec on).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace function_bench {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int counter = -1;
  Clock::time_point started;
};

struct Ended {
  double wall_us = 0, cpu_us = 0, faults = 0, maxrss_kib = 0, syscalls = -1, switches = 0;
};

// Starts `path` with exactly `env` and its output thrown away. posix_spawn (a vfork) keeps the
// child's own work before exec, which its CPU and page faults would count, to a minimum.
// With `cpus`, the child and every thread it starts run on those CPUs only. With `to_pipe`, its
// output goes to a pipe that is drained (what the service gives a function as standard output
// and error, so that writes meet a pipe as they do there), else to /dev/null. Aborts when the
// program cannot be started.
Child spawn(const std::string& path, const std::vector<std::string>& env,
            const cpu_set_t* cpus = nullptr, std::vector<std::string> args = {},
            bool to_pipe = false);

// Waits for the child to end. Its syscalls stay -1 where counting them is not permitted.
Ended reap(Child& c);

}  // namespace function_bench
