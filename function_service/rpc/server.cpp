#include "rpc/server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "function_service/log.h"
#include "rpc/call_threads.h"

namespace function_service {
namespace {

bool start_serving(int fd, const Context& base, const Handler& handler, const RpcLimits& limits,
                   CallThreads& threads) {
  try {
    std::function<void()> serve = [fd, &base, &handler, limits, &threads] {
      serve_rpc_connection(fd, base, handler, limits, threads);
    };
    return threads.run(serve);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

Status serve_rpc(const RpcListener& listener, const Context& base, const Handler& handler,
                 const RpcLimits& limits, CallThreads& threads) {
  constexpr auto kFirstPause = std::chrono::milliseconds(10);
  constexpr auto kLongestPause = std::chrono::milliseconds(100);
  // A full descriptor table fails every accept at once, pending connection or not, and
  // comes back with each connection accepted: one line per quiet period, not per failure.
  constexpr auto kQuietPeriod = std::chrono::minutes(1);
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
    while (!start_serving(fd, base, handler, limits, threads)) {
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
