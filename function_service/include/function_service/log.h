// Log lines on standard error, which the service collects into the function's log stream
// (function_info().log_stream_name):
//
//   function_service::log_line("order " + id + " accepted");
//   // 2026/12/21 11:30:05 order 42 accepted
//   function_service::log(LogLevel::kWarn, "stock low");
//   // 2026/12/21 11:30:05 WARN stock low
//
// Each line is "YYYY/MM/DD HH:MM:SS message\n" in the process's local time zone (TZ; UTC when
// TZ is empty or names no loadable zone); a message that ends in a line feed gets no second one.
// log_line is INFO, written with no level; every other level puts its name and a space before
// the message. With AWS_LAMBDA_LOG_FORMAT=JSON (the service's advanced logging controls) each
// line is instead one JSON object: "timestamp" (RFC 3339, UTC, milliseconds), "level",
// "message", and "requestId" when written on the thread of an invocation.
//
// AWS_LAMBDA_LOG_LEVEL (TRACE, DEBUG, INFO, WARN, ERROR or FATAL) drops the lines below it
// before anything is formatted; unset, JSON keeps INFO and above, as the service does, and TEXT
// keeps everything. Each line is one write under one lock, so lines from handlers running at
// once never interleave. Safe from any thread. A broken pipe on standard error kills the process
// by SIGPIPE. Standard output (output.h) is the place for the function's own output.
#pragma once

#include <string_view>

namespace function_service {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

// Writes one INFO line with the current local time.
void log_line(std::string_view message);

// Writes one line at `level`, unless the level is filtered out.
void log(LogLevel level, std::string_view message);

// Whether a line at `level` would be written: guard a message that is costly to build.
//   if (log_enabled(LogLevel::kDebug)) log(LogLevel::kDebug, describe(order));
bool log_enabled(LogLevel level) noexcept;

// Writes one FATAL line (never filtered), then ends the process with exit status 1 whether or
// not it was written. No result is reported for an invocation in progress; prefer returning a
// HandlerError.
[[noreturn]] void fatal(std::string_view message);

}  // namespace function_service
