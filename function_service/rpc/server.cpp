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

Status serve_rpc(const RpcListener& listener, const Context& base, const Handler& handler,
                 const RpcLimits& limits) {
  constexpr auto kFirstPause = std::chrono::milliseconds(10);
  constexpr auto kLongestPause = std::chrono::milliseconds(100);
  // A full descriptor table fails every accept at once, pending connection or not, and
  // comes back with each connection accepted: one line per quiet period, not per failure.
  constexpr auto kQuietPeriod = std::chrono::minutes(1);
  auto pause = kFirstPause;
  std::optional<std::chrono::steady_clock::time_point> logged;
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
    bool started = false;
    try {
      std::function<void()> serve = [fd, &base, &handler, limits] {
        serve_rpc_connection(fd, base, handler, limits);
      };
      started = CallThreads::shared().run(serve);
    } catch (const std::bad_alloc&) {
    }
    // No thread to serve it: the peer sees the connection closed, the others carry on.
    if (!started) ::close(fd);
  }
}

}  // namespace function_service
