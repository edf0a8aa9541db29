// The port the tools name to a function or to the tool's endpoint: free, and one the kernel does
// not hand to other programs' binds to port 0 or connects while it waits to be bound.
#include "tools/rpc_client/rpc_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

namespace {

TEST(FreePort, IsOutsideTheEphemeralRangeAndNotOneJustNamed) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(high, 0);
  if (low - 1024 + 65535 - high < 1000) GTEST_SKIP() << "the range leaves no room";
  std::deque<int> recent;
  for (int i = 0; i < 200; ++i) {
    const int port = local_invoke::free_port();
    EXPECT_TRUE(port > 1023 && port <= 65535 && (port < low || port > high)) << port;
    for (int earlier : recent) ASSERT_NE(port, earlier);
    recent.push_back(port);
    if (recent.size() > 64) recent.pop_front();
  }
}

}  // namespace
