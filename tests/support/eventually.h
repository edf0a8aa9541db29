// Waiting in tests for another thread's work to show.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` until it holds; the bound only turns a hang into a failure.
template <class Predicate>
bool eventually(Predicate done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
