/*
 * Divides the CPUs this process may use between server and load client, and keeps shell busy loops
 * running beside the server where a placement asks for load.
 */
#include "bench/function_bench/placement.h"

#include <signal.h>

#include <algorithm>
#include <utility>

namespace function_bench {

std::vector<Placement> placements() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  std::vector<Placement> out = {{"", false, false, {}, {}}};
  auto split = [&](std::string name, std::size_t n, bool loaded) {
    // At least one CPU must remain for the client, so two server CPUs need three in all.
    if (cpus.size() < n + 1) return;
    Placement p{std::move(name), true, loaded, {}, {}};
    CPU_ZERO(&p.server);
    CPU_ZERO(&p.client);
    for (std::size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i < n ? &p.server : &p.client);
    out.push_back(p);
  };
  split(" [1 cpu]", 1, false);
  split(" [2 cpus]", 2, false);
  // Half the CPUs at most: 6 give the server 3, and 8 or more give it 4.
  split(" [4 cpus, busy]", std::min<std::size_t>(4, cpus.size() / 2), true);
  return out;
}

BusyLoops::BusyLoops(const Placement& p) {
  if (!p.loaded) return;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &p.server)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(i, &one);
    loops_.push_back(spawn("/bin/sh", {}, &one, {"-c", "while :; do :; done"}));
  }
}

BusyLoops::~BusyLoops() {
  // The loops never end by themselves, and reap would wait for ever without the kill.
  for (Child& c : loops_) {
    ::kill(c.pid, SIGKILL);
    reap(c);
  }
}

}  // namespace function_bench
