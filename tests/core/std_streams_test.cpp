// Standard output under signals: a write that a signal interrupts, before or after part of it
// left, goes on with the rest. Run as a function (STD_STREAMS_TEST_FIXTURE set) this program
// writes one large block while the test keeps signalling it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "function_service/output.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

const char kFixtureVariable[] = "STD_STREAMS_TEST_FIXTURE";

std::string block() {
  std::string bytes;
  for (int i = 0; bytes.size() < (16u << 20); ++i) bytes += std::to_string(i) + '\n';
  return bytes;
}

TEST(StandardOutput, ALargeWriteInterruptedBySignalsArrivesWhole) {
  test_support::ProcessOptions options;
  options.path = test_support::self_path();
  options.env = {{kFixtureVariable, "1"}};
  test_support::Process writer(options);
  // Its handler is in place once the first bytes come; then the write blocks on the full pipe
  // again and again. The first signal of a pair meets a write that moved some bytes (it returns
  // short), the second one a write that has moved none yet (it fails with EINTR).
  ASSERT_TRUE(test_support::eventually([&] { return !writer.read_stdout_now().empty(); }));
  for (int i = 0; i < 300; ++i) {
    for (int pair = 0; pair < 2; ++pair) {
      ::kill(writer.pid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    writer.read_stdout_now();
  }
  const test_support::ProcessResult run = writer.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out == block()) << "got " << run.out.size() << " bytes";
}

void interrupted(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFixtureVariable) != nullptr) {
    struct sigaction action {};
    action.sa_handler = interrupted;  // no SA_RESTART: the write returns early
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    function_service::write_stdout(block());
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
