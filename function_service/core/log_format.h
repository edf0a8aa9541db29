// The text of one log line in either format, and the settings that choose the format and the
// level, read from AWS_LAMBDA_LOG_FORMAT and AWS_LAMBDA_LOG_LEVEL at start-up.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/invocation.h"
#include "function_service/log.h"

namespace function_service {

enum class LogFormat { kText, kJson };

struct LogSettings {
  LogFormat format = LogFormat::kText;
  LogLevel level = LogLevel::kTrace;  // the lowest level written
};

// The settings `format` and `level` (the variables' values, null when unset) ask for; a value
// that names no format or level adds a line to `complaints` and leaves the default.
LogSettings log_settings_from(const char* format, const char* level, std::string* complaints);

// Makes log lines follow the environment's settings, logging what it could not use. Called by
// start-up before any thread exists.
void load_log_settings();
void set_log_settings(const LogSettings& settings);  // for tests

// TEXT: "YYYY/MM/DD HH:MM:SS [LEVEL ]message\n" in the local zone; INFO shows no level, nor do
// the runtime's own lines.
std::string format_log_line(std::string_view message, std::time_t when,
                            LogLevel level = LogLevel::kInfo);

// JSON: one object on one line. `request_id` empty leaves "requestId" out; `error` adds
// "errorType", "errorMessage" and "stackTrace" (each frame "label (path)", or "label
// (path:line)" with a line).
std::string format_json_log_line(LogLevel level, std::string_view message, std::int64_t unix_millis,
                                 std::string_view request_id, const FunctionError* error = nullptr);

// A line of the runtime's own: its level shows in JSON only.
void log_runtime_line(LogLevel level, std::string_view message);

// In JSON only, an ERROR line for a handler that ended abnormally, with the error's fields.
void log_abnormal_end(const FunctionError& error);

// fatal(), with the error's fields in JSON (`error` may be null).
[[noreturn]] void fatal_with_error(std::string_view message, const FunctionError* error);

// The request ID of the invocation this thread runs, for JSON lines; set by invoke.
class RequestIdScope {
 public:
  explicit RequestIdScope(std::string_view request_id);
  ~RequestIdScope();
  RequestIdScope(const RequestIdScope&) = delete;
  RequestIdScope& operator=(const RequestIdScope&) = delete;

 private:
  std::string_view saved_;
};

std::string_view current_request_id();

}  // namespace function_service
