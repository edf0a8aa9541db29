// The text of one log line: "YYYY/MM/DD HH:MM:SS message", then a line feed unless the message
// already ends in one, in the current local time zone.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace function_service {

std::string format_log_line(std::string_view message, std::time_t when);

}  // namespace function_service
