// Standard output and error under load: writes of every size from many threads, each whole,
// whatever the streams are; and a write that a signal interrupts, before or after part of it
// left, goes on with the rest. Run as a function (STD_STREAMS_TEST_FIXTURE set) this program
// writes one large block while the test keeps signalling it.
#include "function_service/core/std_streams.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "function_service/output.h"
#include "tests/support/eventually.h"
#include "tests/support/last_line.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/stream_capture.h"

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

// The lines of many threads, to standard output and error, arrive whole and none is lost:
// short ones the kernel keeps whole by itself beside long ones it does not, sizes either side of
// PIPE_BUF, streams that take part of a write at a time or none while full (non-blocking), and
// standard output on /dev/null while standard error carries lines. From one row to the next the
// streams change kind in an order where a kind kept from the row before would let lines split.
TEST(StandardStreams, LinesOfEverySizeFromManyThreadsArriveWhole) {
  using test_support::StreamCapture;
  using test_support::StreamKind;
  constexpr int kThreads = 8;
  constexpr int kLines = 60;
  constexpr std::size_t kSizes[] = {13, 100, PIPE_BUF - 1, PIPE_BUF, PIPE_BUF + 1, 3 * PIPE_BUF};
  constexpr std::size_t kLarge = 1 << 20;
  struct Case {
    StreamKind out;
    std::optional<StreamKind> err;  // none: standard error is standard output's stream
  } cases[] = {
      {StreamKind::kFile, std::nullopt},
      {StreamKind::kSlowSocket, std::nullopt},
      {StreamKind::kNull, StreamKind::kSlowPipe},
      {StreamKind::kSlowPipe, std::nullopt},
      {StreamKind::kFile, StreamKind::kSlowSocket},
      {StreamKind::kNonBlockingPipe, std::nullopt},
  };
  auto line_of = [&](int t, int i) {
    std::string line = std::to_string(t) + " " + std::to_string(i) + " ";
    // Two long writes, one to each stream, go out while the short ones do.
    const std::size_t size =
        t < 2 && i == kLines / 2 + t ? kLarge : kSizes[(t + i) % std::size(kSizes)];
    line.resize(size - 1, static_cast<char>('a' + t));
    return line;
  };
  auto to_stderr = [](int i) { return i % 2 == 1; };
  auto expect_lines = [](const std::string& where, const std::string& text,
                         std::vector<std::string> want) {
    std::vector<std::string> got = test_support::lines_of(text);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    std::vector<std::string> broken;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(broken));
    EXPECT_TRUE(got == want) << where << ": " << got.size() << " lines of " << want.size() << ", "
                             << broken.size() << " broken";
  };
  for (const Case& c : cases) {
    const std::string row = std::string(test_support::kind_name(c.out)) + ", standard error " +
                            (c.err ? test_support::kind_name(*c.err) : "the same");
    std::atomic<int> failed{0};
    std::string out_text, err_text;
    {
      std::optional<StreamCapture> out, err;
      if (c.err) {
        out.emplace(std::initializer_list<int>{STDOUT_FILENO}, c.out);
        err.emplace(std::initializer_list<int>{STDERR_FILENO}, *c.err);
      } else {
        out.emplace(std::initializer_list<int>{STDOUT_FILENO, STDERR_FILENO}, c.out);
      }
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) {
            const std::string line = line_of(t, i) + "\n";
            const int error = to_stderr(i) ? function_service::write_stderr(line)
                                           : function_service::write_stdout(line);
            if (error != 0) ++failed;
          }
        });
      }
      for (std::thread& w : writers) w.join();
      out_text = out->text();
      if (err) err_text = err->text();
    }
    std::vector<std::string> want_out, want_err;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) {
        const bool err_apart = c.err && to_stderr(i);
        if (c.out == StreamKind::kNull && !err_apart) continue;
        (err_apart ? want_err : want_out).push_back(line_of(t, i));
      }
    }
    EXPECT_EQ(failed.load(), 0) << row << ": writes failed";
    expect_lines(row + ", output", out_text, std::move(want_out));
    expect_lines(row + ", error", err_text, std::move(want_err));
  }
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
