#include "function_service/shutdown.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "function_service/log.h"

namespace function_service {
namespace {

std::mutex hooks_mu;
std::vector<std::function<void()>> hooks;
int wake_fd = -1;  // the write end; the signal handler's only business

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
  const char byte = 1;
  (void)!::write(wake_fd, &byte, 1);
  errno = saved;
}

[[noreturn]] void run_hooks(int read_fd) {
  for (;;) {
    char byte;
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    _exit(0);  // cannot happen while the write end is open; end as the signal would have us
  }
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    run = hooks;
  }
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      log_line(std::string("shutdown hook failed: ") + e.what());
    } catch (...) {
      log_line("shutdown hook failed");
    }
  }
  std::fflush(nullptr);
  // Other threads may be in the middle of anything: no destructors run.
  _exit(0);
}

}  // namespace

void on_shutdown(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  hooks.push_back(std::move(hook));
  if (wake_fd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log_line("shutdown hook not installed: cannot make a pipe");
    return;
  }
  wake_fd = fds[1];
  std::thread([read_fd = fds[0]] { run_hooks(read_fd); }).detach();
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = kRestart;
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace function_service
