/*
 * Passes the callback to a new thread by address and joins that thread before returning, so the
 * reference stays valid throughout.
 */
#include "tests/support/small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace test_support {

void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A failed ASSERT_EQ returns from here, without running `f`.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace test_support
