#include "core/shutdown.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/one_line.h"
#include "function_service/log.h"
#include "function_service/shutdown.h"

namespace function_service {
namespace {

using SystemClock = Context::Clock;
using Steady = std::chrono::steady_clock;

std::atomic<bool> stopping{false};
// The eventfd the signal handler writes; non-blocking, and published only once the thread that
// waits on it exists.
std::atomic<int> stop_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::mutex install_mu;
std::mutex hooks_mu;
std::vector<std::function<void()>> hooks;

// Running invocations, spread over shards so that concurrent ones seldom share a lock.
constexpr std::uint32_t kShards = 16;
struct alignas(64) Shard {
  std::mutex mu;
  RunningInvocation::Node head;  // sentinel of a circular list
  Shard() { head.prev = head.next = &head; }
};
Shard shards[kShards];
std::atomic<std::uint32_t> next_shard{0};

// Woken by each invocation that ends once stopping.
std::mutex drain_mu;
std::condition_variable drained;

// ThreadSanitizer runs a handler only once the interrupted call returns, which a restarted call
// never does while the function waits for an invocation; there the call is interrupted instead
// (the runtime repeats every call that meets EINTR).
#if defined(__SANITIZE_THREAD__)
constexpr int kRestart = 0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRestart = 0;
#else
constexpr int kRestart = SA_RESTART;
#endif
#else
constexpr int kRestart = SA_RESTART;
#endif

void on_sigterm(int) {
  const int saved = errno;
  stopping.store(true);
  const std::uint64_t one = 1;
  (void)!::write(stop_fd.load(), &one, sizeof one);  // a full counter is readable already
  errno = saved;
}

std::uint32_t my_shard() {
  thread_local const std::uint32_t shard = next_shard.fetch_add(1) % kShards;
  return shard;
}

// Under drain_mu: whether any invocation still runs before its deadline, and the latest one.
bool any_running(SystemClock::time_point now, SystemClock::time_point* latest) {
  bool any = false;
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (RunningInvocation::Node* n = shard.head.next; n != &shard.head; n = n->next) {
      if (n->deadline <= now) continue;
      if (!any || n->deadline > *latest) *latest = n->deadline;
      any = true;
    }
  }
  return any;
}

void wait_for_running(Steady::time_point give_up) {
  std::unique_lock<std::mutex> lock(drain_mu);
  for (;;) {
    const Steady::time_point now = Steady::now();
    SystemClock::time_point latest;
    if (now >= give_up || !any_running(SystemClock::now(), &latest)) return;
    const auto until_deadline = latest - SystemClock::now();
    drained.wait_until(
        lock,
        std::min(give_up, now + std::chrono::duration_cast<Steady::duration>(until_deadline)));
  }
}

// Logs each invocation still running; returns how many.
int log_cut_short() {
  std::vector<std::string> ids;
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (RunningInvocation::Node* n = shard.head.next; n != &shard.head; n = n->next) {
      ids.emplace_back(n->id, n->id_size);
    }
  }
  for (const std::string& id : ids) {
    log_line(one_line("invocation " + id + " cut short by shutdown"));
  }
  return static_cast<int>(ids.size());
}

struct HookRun {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::size_t current = 0;  // 1-based, in registration order
};

void run_hooks(const std::vector<std::function<void()>>& run, HookRun& state) {
  for (std::size_t i = run.size(); i-- > 0;) {
    {
      std::lock_guard<std::mutex> lock(state.mu);
      state.current = i + 1;
    }
    try {
      run[i]();
    } catch (const std::exception& e) {
      log_line(one_line(std::string("shutdown hook failed: ") + e.what()));
    } catch (...) {
      log_line("shutdown hook failed");
    }
  }
  std::fflush(nullptr);
  std::lock_guard<std::mutex> lock(state.mu);
  state.done = true;
  state.done_cv.notify_all();
}

[[noreturn]] void end_process(int status) {
  // Other threads may be in the middle of anything: no destructors run.
  _exit(status);
}

[[noreturn]] void shut_down(Steady::time_point signalled) {
  wait_for_running(signalled + kShutdownGrace);
  const int cut = log_cut_short();
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    run = hooks;
  }
  if (run.empty()) {
    if (cut > 0) end_process(1);
    ::signal(SIGTERM, SIG_DFL);
    ::kill(::getpid(), SIGTERM);
    end_process(128 + SIGTERM);  // not reached: the signal ends the process first
  }
  // The hooks run on a thread of their own, so that one that blocks cannot hold the exit.
  static HookRun state;
  try {
    std::thread([&run] { run_hooks(run, state); }).detach();
  } catch (const std::exception&) {
    run_hooks(run, state);
  }
  std::unique_lock<std::mutex> lock(state.mu);
  if (!state.done_cv.wait_until(lock, Steady::now() + kHookBound, [] { return state.done; })) {
    log_line("shutdown hook " + std::to_string(state.current) + " of " +
             std::to_string(run.size()) + " still running after " +
             std::to_string(kHookBound.count()) + " ms; exiting without it");
  }
  end_process(cut > 0 ? 1 : 0);
}

[[noreturn]] void watch(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, -1);
    if (n == 1) break;
    if (n < 0 && errno != EINTR) end_process(0);  // cannot happen on a valid descriptor
  }
  try {
    shut_down(Steady::now());
  } catch (const std::exception&) {
    // Memory ran out on the way: end as the signal asked, without the rest.
    end_process(1);
  }
}

}  // namespace

Status install_shutdown(bool over_taken) {
  std::lock_guard<std::mutex> lock(install_mu);
  if (stop_fd.load() >= 0) return Status();
  struct sigaction now {};
  if (!over_taken && sigaction(SIGTERM, nullptr, &now) == 0 &&
      ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)) {
    return Status();
  }
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Status::error(std::string("cannot make an eventfd: ") + std::strerror(errno));
  try {
    std::thread([fd] { watch(fd); }).detach();
  } catch (const std::exception& e) {
    ::close(fd);
    return Status::error(std::string("cannot start its thread: ") + e.what());
  }
  stop_fd.store(fd);
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = kRestart;
  sigaction(SIGTERM, &action, nullptr);
  return Status();
}

bool shutdown_requested() noexcept {
  return stopping.load(std::memory_order_relaxed);
}

int shutdown_fd() noexcept {
  return stop_fd.load();
}

void wait_for_shutdown() {
  for (;;) ::pause();
}

RunningInvocation::RunningInvocation(std::string_view request_id,
                                     Context::Clock::time_point deadline) noexcept
    : shard_(my_shard()) {
  node_.deadline = deadline;
  node_.id_size = static_cast<std::uint8_t>(std::min(request_id.size(), sizeof node_.id));
  if (node_.id_size > 0) std::memcpy(node_.id, request_id.data(), node_.id_size);
  Shard& shard = shards[shard_];
  std::lock_guard<std::mutex> lock(shard.mu);
  node_.next = &shard.head;
  node_.prev = shard.head.prev;
  shard.head.prev->next = &node_;
  shard.head.prev = &node_;
}

RunningInvocation::~RunningInvocation() {
  {
    Shard& shard = shards[shard_];
    std::lock_guard<std::mutex> lock(shard.mu);
    node_.prev->next = node_.next;
    node_.next->prev = node_.prev;
  }
  if (stopping.load()) {
    std::lock_guard<std::mutex> lock(drain_mu);
    drained.notify_all();
  }
}

void on_shutdown(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    hooks.push_back(std::move(hook));
  }
  if (Status s = install_shutdown(); !s.ok()) {
    log_line("shutdown hook not installed: " + s.message());
  }
}

}  // namespace function_service
