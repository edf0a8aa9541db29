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

namespace {

using function_service::format_log_line;

// Sets TZ for the duration of a test and reloads the zone.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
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
  char path[] = "/tmp/log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  std::vector<std::thread> threads;
  const std::string body(3000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) function_service::log_line(std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);

  FILE* f = fdopen(fd, "r");
  rewind(f);
  std::regex line_form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [0-7]x{3000})");
  char* line = nullptr;
  size_t cap = 0;
  int count = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) > 0) {
    std::string text(line, static_cast<size_t>(n - 1));
    EXPECT_TRUE(std::regex_match(text, line_form)) << text.substr(0, 40);
    ++count;
  }
  free(line);
  fclose(f);
  unlink(path);
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
