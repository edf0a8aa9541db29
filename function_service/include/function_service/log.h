// Log lines on standard error, which the service collects into the function's log stream
// (function_info().log_stream_name):
//
//   function_service::log_line("order " + id + " accepted");
//   // 2026/12/21 11:30:05 order 42 accepted
//
// Each line is "YYYY/MM/DD HH:MM:SS message\n" in the process's local time zone (TZ; UTC when
// TZ is empty or names no loadable zone), with no level or other prefix; a message that ends in
// a line feed gets no second one. Each line is one write under one lock, so lines from handlers
// running at once never interleave. Safe from any thread. A broken pipe on standard error kills
// the process by SIGPIPE. Standard output (output.h) is the place for the function's own output.
#pragma once

#include <string_view>

namespace function_service {

// Writes one log line with the current local time.
void log_line(std::string_view message);

// Writes one log line, then ends the process with exit status 1 whether or not it was written.
// No result is reported for an invocation in progress; prefer returning a HandlerError.
[[noreturn]] void fatal(std::string_view message);

}  // namespace function_service
