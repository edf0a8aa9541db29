// What the option families share: a mistake in the command line as an error, and the readers
// of the values options take. A reader's error message is the one line to show the user.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace local_invoke {

// A mistake in the command line itself, as opposed to an event that cannot be read.
function_service::Status usage_error(const std::string& message);

bool is_folder(const std::string& path);
// The whole file; a folder or an unreadable file is an error naming `path`.
function_service::Status read_file(const std::string& path, std::string* out);

// A positive number of seconds, up to a year, rounded to whole milliseconds (at least one).
bool parse_seconds(std::string_view text, std::chrono::milliseconds* out);
// A decimal whole number from `low` to `high`, nothing around it.
bool parse_int(const std::string& text, long low, long high, int* out);

}  // namespace local_invoke
