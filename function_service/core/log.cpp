/*
 * Builds each log line as text or as a JSON object and writes it to stderr, if its level passes a
 * process-wide threshold. The format and threshold are two atomics, set from the environment by
 * load_log_settings and read again for every line, so until that call lines are TEXT and no level
 * is filtered. log and the runtime's own variants check the level, then meet in write_line, which
 * picks the formatter; the fatal path skips the check and ends the process. The request ID in JSON
 * lines comes from a thread-local view that RequestIdScope sets and restores.
 */
#include "function_service/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <atomic>

#include "base/one_line.h"
#include "core/json_writer.h"
#include "core/log_format.h"
#include "core/std_streams.h"

namespace function_service {
namespace {

// Indexed by LogLevel's numeric value, so the order here must match the enum.
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Read on every call from any thread; written at start-up before threads exist (or by a test).
std::atomic<int> g_format{static_cast<int>(LogFormat::kText)};
std::atomic<int> g_level{static_cast<int>(LogLevel::kTrace)};

// A view, not a copy: the ID's characters must outlive the RequestIdScope that set it. Empty
// outside any scope, which leaves "requestId" out.
thread_local std::string_view t_request_id;

std::string_view level_name(LogLevel level) {
  return kLevelNames[static_cast<int>(level)];
}

// Matches a whole name in any letter case. On false `*level` is untouched; log_settings_from
// relies on that to keep its default.
bool parse_level(std::string_view text, LogLevel* level) {
  for (int i = 0; i <= static_cast<int>(LogLevel::kFatal); ++i) {
    std::string_view name = kLevelNames[i];
    // The sizes are compared first because strncasecmp looks at only name.size() characters:
    // without that, "INFORMATION" would pass as INFO.
    if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      *level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

bool is_json() {
  return g_format.load(std::memory_order_relaxed) == static_cast<int>(LogFormat::kJson);
}

std::int64_t unix_millis_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The runtime's own lines keep the level out of TEXT lines, which stay as they always were.
void write_line(LogLevel level, std::string_view message, const FunctionError* error,
                bool text_shows_level) {
  // One write under the stream lock: the line arrives whole, whatever its length.
  if (is_json()) {
    // Only JSON carries the request ID and the error's fields; the TEXT branch drops both.
    write_stderr(format_json_log_line(level, message, unix_millis_now(), t_request_id, error));
  } else {
    // Passing INFO is how a level is hidden, since format_log_line prints no name for it.
    write_stderr(
        format_log_line(message, std::time(nullptr), text_shows_level ? level : LogLevel::kInfo));
  }
}

}  // namespace

LogSettings log_settings_from(const char* format, const char* level, std::string* complaints) {
  LogSettings settings;
  if (format != nullptr && *format != '\0') {
    if (strcasecmp(format, "JSON") == 0) {
      settings.format = LogFormat::kJson;
    } else if (strcasecmp(format, "TEXT") != 0) {
      std::string quoted;
      // Quoting also escapes line feeds, so each complaint stays one line and load_log_settings
      // can split the text at '\n'.
      append_json_string(quoted, format);
      *complaints += "AWS_LAMBDA_LOG_FORMAT " + quoted + " is neither JSON nor TEXT; using TEXT\n";
    }
  }
  // The service filters JSON lines at INFO unless told otherwise.
  settings.level = settings.format == LogFormat::kJson ? LogLevel::kInfo : LogLevel::kTrace;
  // Must follow the choice of format, which sets the fallback: with "json" and "loud" the level
  // stays INFO and the complaint says so; with TEXT it stays TRACE.
  if (level != nullptr && *level != '\0' && !parse_level(level, &settings.level)) {
    std::string quoted;
    append_json_string(quoted, level);
    *complaints += "AWS_LAMBDA_LOG_LEVEL " + quoted +
                   " is not one of TRACE, DEBUG, INFO, WARN, ERROR, FATAL; using " +
                   std::string(level_name(settings.level)) + "\n";
  }
  return settings;
}

// The two stores are separate, so a thread logging meanwhile could pair the new format with the
// old level.
void set_log_settings(const LogSettings& settings) {
  g_format.store(static_cast<int>(settings.format), std::memory_order_relaxed);
  g_level.store(static_cast<int>(settings.level), std::memory_order_relaxed);
}

void load_log_settings() {
  std::string complaints;
  // Applied before the complaints are logged, so they come out in the chosen format and under the
  // chosen level: with the level at ERROR these WARN lines are dropped.
  set_log_settings(log_settings_from(getenv("AWS_LAMBDA_LOG_FORMAT"),
                                     getenv("AWS_LAMBDA_LOG_LEVEL"), &complaints));
  for (std::size_t at = 0; at < complaints.size();) {
    // Every complaint ends in '\n', so find always succeeds here.
    std::size_t end = complaints.find('\n', at);
    log_runtime_line(LogLevel::kWarn, std::string_view(complaints).substr(at, end - at));
    at = end + 1;
  }
}

std::string format_log_line(std::string_view message, std::time_t when, LogLevel level) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) gmtime_r(&when, &local);
  char stamp[32];
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string_view name = level == LogLevel::kInfo ? std::string_view() : level_name(level);
  std::string line;
  line.reserve(static_cast<size_t>(n) + name.size() + 1 + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  if (!name.empty()) {
    line.append(name);
    line.push_back(' ');
  }
  line.append(message);
  // A message that brings its own final line feed gets no second one; an empty message still
  // yields a stamped line.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

std::string format_json_log_line(LogLevel level, std::string_view message, std::int64_t unix_millis,
                                 std::string_view request_id, const FunctionError* error) {
  // The record ends the line; a message's own final line feed is that end.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  // Division truncates toward zero, so a time before 1970 needs a borrow: -1 gives seconds 0 and
  // millis -1, which become -1 and 999, or 23:59:59.999 on 1969-12-31.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t when = static_cast<std::time_t>(seconds);
  struct tm utc;
  gmtime_r(&when, &utc);
  char stamp[48];
  int n = snprintf(stamp, sizeof stamp, "{\"timestamp\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, static_cast<int>(millis));
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + request_id.size() + 64);
  line.append(stamp, static_cast<size_t>(n));
  line += ",\"level\":\"";
  line += level_name(level);
  line += "\",\"message\":";
  append_json_string(line, message);
  if (!request_id.empty()) {
    line += ",\"requestId\":";
    append_json_string(line, request_id);
  }
  if (error != nullptr) {
    line += ",\"errorType\":";
    append_json_string(line, error->type);
    line += ",\"errorMessage\":";
    append_json_string(line, error->message);
    line += ",\"stackTrace\":[";
    std::string frame;
    for (std::size_t i = 0; i < error->stack_trace.size(); ++i) {
      const ErrorFrame& f = error->stack_trace[i];
      // The frame is put together raw and escaped once as a whole; `frame` is reused to save
      // allocations.
      frame.assign(f.label);
      frame += " (";
      frame += f.path;
      if (f.line != 0) {
        frame += ':';
        frame += std::to_string(f.line);
      }
      frame += ')';
      if (i > 0) line += ',';
      append_json_string(line, frame);
    }
    line += ']';
  }
  line += "}\n";
  return line;
}

bool log_enabled(LogLevel level) noexcept {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void log(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  write_line(level, message, nullptr, true);
}

void log_line(std::string_view message) {
  log(LogLevel::kInfo, message);
}

void log_runtime_line(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  write_line(level, message, nullptr, false);
}

// Writes nothing in TEXT. The message joins type and text, as in "TypeName: text", and the same
// two also go out as separate fields.
void log_abnormal_end(const FunctionError& error) {
  if (!is_json() || !log_enabled(LogLevel::kError)) return;
  write_line(LogLevel::kError, error.type + ": " + error.message, &error, false);
}

[[noreturn]] void fatal_with_error(std::string_view message, const FunctionError* error) {
  // The last line says why; no byte of the reason may split it or forge another (JSON escapes
  // them itself).
  if (is_json()) {
    write_line(LogLevel::kFatal, message, error, false);
  } else {
    write_line(LogLevel::kFatal, one_line(message), error, false);
  }
  // Ends the process without destructors, atexit handlers or a flush of stdio buffers, so the line
  // has to be written before this.
  _Exit(1);
}

[[noreturn]] void fatal(std::string_view message) {
  fatal_with_error(message, nullptr);
}

// Keeps the previous ID so that nested scopes restore it. Scopes must end in reverse order on the
// thread that made them, as automatic variables do.
RequestIdScope::RequestIdScope(std::string_view request_id) : saved_(t_request_id) {
  t_request_id = request_id;
}

RequestIdScope::~RequestIdScope() {
  t_request_id = saved_;
}

std::string_view current_request_id() {
  return t_request_id;
}

}  // namespace function_service
