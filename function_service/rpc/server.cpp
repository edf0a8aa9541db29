#include "rpc/server.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "function_service/log.h"
#include "rpc/rpc_loop.h"

namespace function_service {
namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(10);
constexpr auto kLongestPause = std::chrono::milliseconds(100);
// A full descriptor table fails every accept at once, pending connection or not, and comes
// back with each connection accepted: one line per quiet period, not per failure.
constexpr auto kQuietPeriod = std::chrono::minutes(1);

class Loops {
 public:
  Loops(const RpcLimits& limits, CallThreads& threads)
      : limits_(limits),
        threads_(threads),
        loops_(limits.loops != 0 ? limits.loops : available_cpus()) {}

  // The loop with the fewest connections, made when every loop made so far has some (each
  // costs two descriptors); nullptr when there is none and none can be made now.
  std::shared_ptr<RpcLoop> least_loaded() {
    std::shared_ptr<RpcLoop>* best = nullptr;
    for (std::shared_ptr<RpcLoop>& loop : loops_) {
      if (loop == nullptr) {
        if (best != nullptr && (*best)->load() == 0) break;
        loop = RpcLoop::make(limits_, threads_);
        if (loop == nullptr) break;
      }
      if (best == nullptr || loop->load() < (*best)->load()) best = &loop;
    }
    return best != nullptr ? *best : nullptr;
  }

 private:
  const RpcLimits limits_;
  CallThreads& threads_;
  std::vector<std::shared_ptr<RpcLoop>> loops_;
};

bool start_serving(int fd, const Context& base, const Handler& handler, const RpcLimits& limits,
                   Loops& loops) {
  std::shared_ptr<RpcLoop> loop = loops.least_loaded();
  if (loop == nullptr) return false;
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(fd, base, handler, limits, loop);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (loop->adopt(conn)) return true;
  // Not closed with it: the descriptor is tried again.
  conn->release_fd();
  return false;
}

}  // namespace

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Status serve_rpc(const RpcListener& listener, const Context& base, const Handler& handler,
                 const RpcLimits& limits, CallThreads& threads) {
  Loops loops(limits, threads);
  auto pause = kFirstPause;
  std::optional<std::chrono::steady_clock::time_point> logged, logged_threads;
  for (;;) {
    int fd = -1;
    if (Status s = accept_rpc(listener, &fd); !s.ok()) {
      if (s.code() == StatusCode::kExhausted) {
        const auto now = std::chrono::steady_clock::now();
        if (!logged || now - *logged >= kQuietPeriod) {
          log_line("rpc: accept: " + s.message() + "; accepting again shortly");
          logged = now;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      log_line("rpc.Serve: accept:" + s.message());
      return Status::error("accept should not have returned");
    }
    pause = kFirstPause;
    // Without a thread to serve it, the connection waits for one (threads end as calls do),
    // and so do the connections behind it, in the kernel's backlog.
    auto wait = kFirstPause;
    while (!start_serving(fd, base, handler, limits, loops)) {
      const auto now = std::chrono::steady_clock::now();
      if (!logged_threads || now - *logged_threads >= kQuietPeriod) {
        log_line("rpc: no thread to serve a connection; serving it shortly");
        logged_threads = now;
      }
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, kLongestPause);
    }
  }
}

}  // namespace function_service
