// The scripts' job count (usable_cpus in scripts/lib/configure.sh) over made-up cgroup files: the
// CPUs the affinity allows, lowered to a cgroup's CPU quota wherever the process's cgroup keeps
// it, and never raised or broken by a file it cannot read as a quota.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

const std::string kLibrary = std::string(SOURCE_DIR) + "/scripts/lib/configure.sh";

// The count the expectations start from. It falls back to 1 when the kernel refuses the call, as
// it does when its CPU mask is larger than cpu_set_t.
int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(UsableCpus, TheQuotaOfTheProcesssCgroupLowersTheCount) {
  const int n = allowed_cpus();
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under the made-up root
    int expected;
  };
  // The cpu controller shares its entry with cpuacct, so the script has to find it within a
  // comma-separated list and take that entry's path, not the memory one's.
  const std::string v1_self = "4:cpu,cpuacct:/docker/job\n1:memory:/docker/job\n";
  // Quota divided by period is rounded up: 150000 over 100000 is 1.5 and gives 2, 1000 over 100000
  // gives 1, not 0. Text that is no quota, a quota of -1 and a period of 0 leave the count at n.
  const Case cases[] = {
      {"no cgroup files", {}, n},
      {"v2, two CPUs at the mount", {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
      {"v2, no quota", {{"sys/fs/cgroup/cpu.max", "max 100000\n"}}, n},
      {"v2, a part of a CPU is one",
       {{"proc/self/cgroup", "0::/ci\n"}, {"sys/fs/cgroup/ci/cpu.max", "1000 100000\n"}},
       1},
      {"v2, the process's own cgroup",
       {{"proc/self/cgroup", "0::/ci/job\n"}, {"sys/fs/cgroup/ci/job/cpu.max", "150000 100000\n"}},
       2},
      {"v1, the process's own cgroup",
       {{"proc/self/cgroup", v1_self},
        {"sys/fs/cgroup/cpu/docker/job/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/docker/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, no quota",
       {{"proc/self/cgroup", v1_self},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       n},
      {"not a quota", {{"sys/fs/cgroup/cpu.max", "$(touch pwned) 100000\n"}}, n},
      {"a zero period", {{"sys/fs/cgroup/cpu.max", "200000 0\n"}}, n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so that one case's cgroup files cannot answer for the next.
    test_support::Scratch root("usable_cpus_test");
    for (const auto& [path, body] : c.files) {
      std::filesystem::create_directories(
          std::filesystem::path(root.dir + "/" + path).parent_path());
      root.write(path, body);
    }
    test_support::ProcessOptions options;
    options.path = "/bin/bash";
    // After -c and its script, bash takes the next argument as $0 and the one after as $1. Handing
    // the paths over this way keeps the shell from parsing them as code.
    options.args = {"-c", "source \"$0\" && usable_cpus \"$1\"", kLibrary, root.dir};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    const test_support::ProcessResult run = test_support::run_process(options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // A quota cannot add CPUs: on a machine with 2, the case that expects 3 must print 2.
    EXPECT_EQ(run.out, std::to_string(std::min(c.expected, n)) + "\n") << run.err;
    // A file of this name would mean that the text in cpu.max had been run as a command.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
  }
}

}  // namespace
