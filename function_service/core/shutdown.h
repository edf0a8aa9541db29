// What SIGTERM does to a running function, for the transports. Once SIGTERM arrives a transport
// takes no more invocations; the ones running are waited for until each is reported, up to its
// deadline and at most kShutdownGrace after the signal; then the hooks of on_shutdown run, all
// together within kHookBound; then the process ends: exit status 0, or 1 when an invocation was
// cut short (each logged by request ID). Without a hook SIGTERM keeps its default action, only
// later, once the running invocations are reported. Safe from any thread.
//
//   while (!shutdown_requested()) {
//     Invocation next = poll();
//     RunningInvocation running(next.request_id, next.deadline);  // until it is reported
//     report(invoke(next));
//   }
//   wait_for_shutdown();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "function_service/context.h"

namespace function_service {

inline constexpr std::chrono::milliseconds kShutdownGrace{5000};
inline constexpr std::chrono::milliseconds kHookBound{1500};

// Installs the SIGTERM handler and the thread that acts on it; later calls do nothing. Start-up
// calls it before the function's set-up with `over_taken` false, leaving a SIGTERM the process
// ignores or handles itself as it is; on_shutdown calls it too, for its hooks need the signal.
Status install_shutdown(bool over_taken = true);

// True once SIGTERM has arrived: poll, accept and read no more invocations.
bool shutdown_requested() noexcept;

// Readable from the signal on, and for good (never read it): for a transport waiting in poll or
// epoll. -1 until installed.
int shutdown_fd() noexcept;

// For a transport thread with nothing left to do: waits for the end of the process.
// REQUIRES: shutdown_requested().
[[noreturn]] void wait_for_shutdown();

// One invocation counted as running, from being taken until its outcome has been reported (or
// given up). Shutdown waits for it up to its deadline. No allocation; one uncontended lock.
class RunningInvocation {
 public:
  RunningInvocation(std::string_view request_id, Context::Clock::time_point deadline) noexcept;
  ~RunningInvocation();
  RunningInvocation(const RunningInvocation&) = delete;
  RunningInvocation& operator=(const RunningInvocation&) = delete;

  // The shutdown's view of it; under its shard's lock.
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    Context::Clock::time_point deadline;
    char id[64];  // a longer request ID is logged by its start
    std::uint8_t id_size = 0;
  };

 private:
  Node node_;
  std::uint32_t shard_;
};

}  // namespace function_service
