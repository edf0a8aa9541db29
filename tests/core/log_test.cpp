#include "function_service/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_format.h"
#include "tests/support/env_scope.h"
#include "tests/support/stream_capture.h"

namespace {

using function_service::format_log_line;

// Sets TZ for the duration of a test and reloads the zone, on entry and once TZ is restored.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) : env_{{"TZ", tz}} { tzset(); }

 private:
  struct Reload {
    ~Reload() { tzset(); }
  };
  Reload reload_;  // destroyed last, after env_ has put TZ back
  test_support::EnvScope env_;
};

TEST(LogLine, FormatsInTheZoneOfTz) {
  constexpr std::time_t kWhen = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* tz;
    const char* line;
  } cases[] = {
      {"UTC", "2023/11/14 22:13:20 m\n"},           {"", "2023/11/14 22:13:20 m\n"},  // empty: UTC
      {"No/Such_Zone", "2023/11/14 22:13:20 m\n"},  // cannot be loaded: UTC
      {"Asia/Tokyo", "2023/11/15 07:13:20 m\n"},    {"America/New_York", "2023/11/14 17:13:20 m\n"},
      {":Europe/Paris", "2023/11/14 23:13:20 m\n"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(format_log_line("m", kWhen), c.line) << "TZ=" << c.tz;
  }
}

TEST(LogLine, PadsFieldsAndEndsWithOneLineFeed) {
  ZoneScope zone("UTC");
  constexpr std::time_t kWhen = 946782245;  // 2000-01-02 03:04:05 UTC
  struct Case {
    const char* message;
    const char* line;
  } cases[] = {
      {"hello", "2000/01/02 03:04:05 hello\n"},
      {"ends in newline\n", "2000/01/02 03:04:05 ends in newline\n"},
      {"", "2000/01/02 03:04:05 \n"},
      {"two\n\n", "2000/01/02 03:04:05 two\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.message, kWhen), c.line);
}

// Lines logged from many threads at once arrive whole, whatever standard error is and however
// long the lines: lines longer than the stream's buffer are split by the kernel, and no other
// line may land between their parts.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  using test_support::StreamKind;
  struct Case {
    StreamKind kind;
    std::size_t length;
    int threads, lines;
  } cases[] = {
      {StreamKind::kFile, 3000, 8, 200},  {StreamKind::kPipe, 3000, 8, 200},
      {StreamKind::kPipe, 200000, 4, 20}, {StreamKind::kSocket, 200000, 4, 20},
      {StreamKind::kFile, 200000, 4, 20},
  };
  const std::regex stamp_form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    const std::string row =
        std::string(test_support::kind_name(c.kind)) + ", " + std::to_string(c.length) + " bytes";
    std::string text;
    {
      test_support::StreamCapture err({STDERR_FILENO}, c.kind);
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&c, t] {
          const std::string line(c.length, static_cast<char>('0' + t));
          for (int i = 0; i < c.lines; ++i) function_service::log_line(line);
        });
      }
      for (auto& th : threads) th.join();
      text = err.text();
    }
    std::istringstream lines(text);
    int count = 0, broken = 0;
    for (std::string line; std::getline(lines, line);) {
      const bool whole = line.size() == 20 + c.length &&
                         std::regex_match(line.substr(0, 20), stamp_form) &&
                         line.find_first_not_of(line[20], 20) == std::string::npos;
      if (!whole) ++broken;
      ++count;
    }
    EXPECT_EQ(broken, 0) << row;
    EXPECT_EQ(count, c.threads * c.lines) << row;
  }
}

}  // namespace
