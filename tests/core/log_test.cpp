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

// Lines logged from many threads at once arrive whole, one per write.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  test_support::StderrCapture err;
  std::vector<std::thread> threads;
  const std::string body(3000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) function_service::log_line(std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(err.text());
  const std::regex line_form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [0-7]x{3000})");
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, line_form)) << line.substr(0, 40);
    ++count;
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
