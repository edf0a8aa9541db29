#include "function_service/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdint>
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

// A JSON line is one object on one line: the time in UTC to the millisecond, the level, the
// message without its own final line feed, the request ID only within an invocation, and an
// error's fields when there is one.
TEST(LogLine, JsonLinesAreOneObjectEach) {
  using function_service::ErrorFrame;
  using function_service::format_json_log_line;
  using function_service::FunctionError;
  using function_service::LogLevel;
  constexpr std::int64_t kWhen = 1700000000123;  // 2023-11-14 22:13:20.123 UTC
  const std::string kStamp = R"J({"timestamp":"2023-11-14T22:13:20.123Z",)J";
  FunctionError error;
  error.type = "Oops";
  error.message = "bad <thing>";
  error.stack_trace = {ErrorFrame{"/var/task/bootstrap", 0, "0x4058a1"},
                       ErrorFrame{"main.cpp", 12, "handle"}};
  struct Case {
    const char* name;
    LogLevel level;
    std::string message, request_id;
    const FunctionError* error;
    std::string line;
  } cases[] = {
      {"plain", LogLevel::kInfo, "hello", "", nullptr,
       kStamp + R"J("level":"INFO","message":"hello"})J"},
      {"final line feed dropped, inner ones escaped", LogLevel::kWarn, "a\nb\n", "", nullptr,
       kStamp + R"J("level":"WARN","message":"a\nb"})J"},
      {"quotes and controls", LogLevel::kDebug, "say \"hi\"\t\x01", "", nullptr,
       kStamp + R"J("level":"DEBUG","message":"say \"hi\"\t\u0001"})J"},
      {"in an invocation", LogLevel::kTrace, "m", "8f5c-1", nullptr,
       kStamp + R"J("level":"TRACE","message":"m","requestId":"8f5c-1"})J"},
      {"with an error", LogLevel::kError, "Oops: bad", "r", &error,
       kStamp + R"J("level":"ERROR","message":"Oops: bad","requestId":"r","errorType":"Oops",)J" +
           R"J("errorMessage":"bad \u003cthing\u003e","stackTrace":["0x4058a1 (/var/task/bootstrap)",)J" +
           R"J("handle (main.cpp:12)"]})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = format_json_log_line(c.level, c.message, kWhen, c.request_id, c.error);
    EXPECT_EQ(line, c.line + "\n");
    EXPECT_NO_THROW(boost::json::parse(line));
  }
  // Before the epoch the milliseconds still count forward within their second.
  EXPECT_TRUE(format_json_log_line(LogLevel::kInfo, "m", -1, "", nullptr)
                  .starts_with(R"J({"timestamp":"1969-12-31T23:59:59.999Z",)J"));
}

// The format and level come from the service's two variables, in any letter case; a value that
// names neither is reported and the default kept. Unset, JSON keeps INFO and above and TEXT
// keeps everything.
TEST(LogLine, SettingsComeFromTheTwoVariables) {
  using function_service::LogFormat;
  using function_service::LogLevel;
  struct Case {
    const char *format, *level;
    LogFormat want_format;
    LogLevel want_level;
    int complaints;
  } cases[] = {
      {nullptr, nullptr, LogFormat::kText, LogLevel::kTrace, 0},
      {"", "", LogFormat::kText, LogLevel::kTrace, 0},
      {"TEXT", nullptr, LogFormat::kText, LogLevel::kTrace, 0},
      {"JSON", nullptr, LogFormat::kJson, LogLevel::kInfo, 0},
      {"json", "debug", LogFormat::kJson, LogLevel::kDebug, 0},
      {"JSON", "FATAL", LogFormat::kJson, LogLevel::kFatal, 0},
      {"TEXT", "WARN", LogFormat::kText, LogLevel::kWarn, 0},
      {"XML", nullptr, LogFormat::kText, LogLevel::kTrace, 1},
      {"JSON", "LOUD", LogFormat::kJson, LogLevel::kInfo, 1},
      {"JSON ", "INFO ", LogFormat::kText, LogLevel::kTrace, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format ? c.format : "unset") + " / " +
                 (c.level ? c.level : "unset"));
    std::string complaints;
    auto settings = function_service::log_settings_from(c.format, c.level, &complaints);
    EXPECT_EQ(settings.format, c.want_format);
    EXPECT_EQ(settings.level, c.want_level);
    EXPECT_EQ(std::count(complaints.begin(), complaints.end(), '\n'), c.complaints) << complaints;
  }
}

// What each call writes under each setting: lines below the level are dropped, INFO and the
// runtime's own lines keep the TEXT line as it always was, other levels show their name.
TEST(LogLine, LevelsAreFilteredAndShown) {
  using function_service::LogFormat;
  using function_service::LogLevel;
  using function_service::LogSettings;
  ZoneScope zone("UTC");
  const std::regex text_stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct Case {
    const char* name;
    LogSettings settings;
    std::vector<std::string> want;  // the lines without their time stamps
  } cases[] = {
      {"text keeps all",
       {LogFormat::kText, LogLevel::kTrace},
       {"TRACE t", "DEBUG d", "i", "l", "WARN w", "ERROR e"}},
      {"text from WARN", {LogFormat::kText, LogLevel::kWarn}, {"WARN w", "ERROR e"}},
      {"json from INFO",
       {LogFormat::kJson, LogLevel::kInfo},
       {R"("level":"INFO","message":"i"})", R"("level":"INFO","message":"l"})",
        R"("level":"WARN","message":"w"})", R"("level":"ERROR","message":"e"})"}},
      {"json from ERROR",
       {LogFormat::kJson, LogLevel::kError},
       {R"("level":"ERROR","message":"e"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    {
      test_support::StreamCapture err({STDERR_FILENO}, test_support::StreamKind::kPipe);
      function_service::set_log_settings(c.settings);
      function_service::log(LogLevel::kTrace, "t");
      function_service::log(LogLevel::kDebug, "d");
      function_service::log(LogLevel::kInfo, "i");
      function_service::log_line("l");
      function_service::log(LogLevel::kWarn, "w");
      function_service::log(LogLevel::kError, "e");
      EXPECT_EQ(function_service::log_enabled(LogLevel::kDebug),
                c.settings.level <= LogLevel::kDebug);
      function_service::set_log_settings(LogSettings{});
      text = err.text();
    }
    std::vector<std::string> got;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (c.settings.format == LogFormat::kText) {
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), text_stamp)) << line;
        got.push_back(line.substr(20));
      } else {
        EXPECT_TRUE(std::regex_match(
            line.substr(0, 40),
            std::regex(R"(\{"timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z",)")))
            << line;
        got.push_back(line.substr(40));
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
