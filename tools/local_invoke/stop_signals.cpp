/*
 * Turns the first stop signal into a flag and a round of wake calls, made on a detached thread
 * that sits in sigwait(); later signals are taken and ignored.
 */
#include "tools/local_invoke/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

namespace local_invoke {

namespace {

std::atomic<bool> g_stopping{false};
std::atomic<int> g_signal{0};
std::mutex g_mu;
std::vector<std::function<void()>> g_wakes;

void stop(int sig) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_stopping) return;
  // Set before the flag, so whoever sees stopping() true reads a non-zero stop_signal().
  g_signal = sig;
  g_stopping = true;
  for (const auto& wake : g_wakes) wake();
}

}  // namespace

void watch_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) stop(sig);
    }
  }).detach();
}

const std::atomic<bool>& stopping() {
  return g_stopping;
}

int stop_signal() {
  return g_signal;
}

void on_stop(std::function<void()> wake) {
  // Shares stop()'s lock, so a wake is called either here or there, never missed.
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_stopping) wake();
  g_wakes.push_back(std::move(wake));
}

}  // namespace local_invoke
