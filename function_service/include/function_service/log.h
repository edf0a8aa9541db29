// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in the process's local time zone
// (TZ; UTC when TZ is empty or names no loadable zone). Each line is one write under one lock,
// so lines never interleave. A broken pipe on standard error kills the process by SIGPIPE.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace function_service {

// Writes one log line with the current local time.
void log_line(std::string_view message);

// Writes one log line, then ends the process with exit status 1 whether or not it was written.
[[noreturn]] void fatal(std::string_view message);

// The text of the line for `message` at `when`, in the current local time zone.
std::string format_log_line(std::string_view message, std::time_t when);

}  // namespace function_service
