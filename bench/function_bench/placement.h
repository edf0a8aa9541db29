// Where an RPC case's server runs: unpinned, pinned to one CPU or two with the load client on
// the others, or on up to four CPUs that each also run a busy loop.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

#include "bench/function_bench/child.h"

namespace function_bench {

// Unpinned, or the server on `server` with the client on `client`, and with a busy loop on
// each of the server's CPUs when `loaded`. `name` is the rows' suffix ("" when unpinned).
struct Placement {
  std::string name;
  bool pinned = false, loaded = false;
  cpu_set_t server{}, client{};
};

// The unpinned placement, then each pinned one this process's CPUs leave room for.
std::vector<Placement> placements();

// One busy loop per CPU of the placement's server, each held to its CPU, until the scope ends.
class BusyLoops {
 public:
  explicit BusyLoops(const Placement& p);
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<Child> loops_;
};

}  // namespace function_bench
