// The function's log lines as the report shows them: a JSON line (AWS_LAMBDA_LOG_FORMAT=JSON)
// as its level, request ID and message in text, and as the object it is under --json; any other
// line as it came.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace local_invoke {

// "WARN  8476a536-... stock low" for a JSON line with a level and a message; else `line`.
std::string readable_log_line(std::string_view line);

// The JSON object a line holds, or the line as a string.
boost::json::value log_line_value(std::string_view line);

}  // namespace local_invoke
