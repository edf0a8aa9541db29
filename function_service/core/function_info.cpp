/*
 * Reads the function's settings from the environment into one process-wide record. Values that
 * cannot be used fall back to a default, and for the concurrency setting the reason is gathered as
 * text, one line per complaint, which loading then logs. Loading writes the record without a lock,
 * so it must finish before other threads read it.
 */
#include <stdlib.h>

#include <charconv>
#include <string_view>

#include "core/function_info_env.h"
#include "core/json_writer.h"
#include "core/log_format.h"

namespace function_service {
namespace {

FunctionInfo g_function_info;

std::string variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// The whole text must be a number that fits an int: "128" gives 128, while "", "128MB", "-1" and
// an overflowing value give 0.
int megabytes(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || value < 0) return 0;
  return value;
}

}  // namespace

int max_concurrency_from(const char* value, std::string* complaints) {
  if (value == nullptr || *value == '\0') return 1;
  const std::string_view text(value);
  int count = 0;
  bool digits = true, big = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Past the cap, further digits are checked but no longer added, so a long run of digits cannot
    // keep growing count.
    if (count > kMaxConcurrencyCap) {
      big = true;
    } else {
      count = count * 10 + (c - '0');
    }
  }
  std::string quoted;
  // Quoting as JSON escapes line breaks in the value, so a complaint stays on one line.
  if (complaints != nullptr) append_json_string(quoted, text);
  // "0" and "000" are refused here, while "007" passes as 7.
  if (!digits || (count == 0 && !big)) {
    if (complaints != nullptr) {
      *complaints += "AWS_LAMBDA_MAX_CONCURRENCY " + quoted +
                     " is not a positive whole number; running one invocation at a time\n";
    }
    return 1;
  }
  if (big || count > kMaxConcurrencyCap) {
    if (complaints != nullptr) {
      *complaints += "AWS_LAMBDA_MAX_CONCURRENCY " + quoted + " is above " +
                     std::to_string(kMaxConcurrencyCap) + "; running " +
                     std::to_string(kMaxConcurrencyCap) + " invocations at a time\n";
    }
    return kMaxConcurrencyCap;
  }
  return count;
}

FunctionInfo function_info_from_environment(std::string* complaints) {
  FunctionInfo info;
  info.name = variable("AWS_LAMBDA_FUNCTION_NAME");
  info.version = variable("AWS_LAMBDA_FUNCTION_VERSION");
  info.memory_size_mb = megabytes(variable("AWS_LAMBDA_FUNCTION_MEMORY_SIZE"));
  info.log_group_name = variable("AWS_LAMBDA_LOG_GROUP_NAME");
  info.log_stream_name = variable("AWS_LAMBDA_LOG_STREAM_NAME");
  info.max_concurrency = max_concurrency_from(getenv("AWS_LAMBDA_MAX_CONCURRENCY"), complaints);
  return info;
}

void load_function_info() {
  std::string complaints;
  g_function_info = function_info_from_environment(&complaints);
  // Relies on each complaint ending in '\n': without it find would give npos, and end + 1 would
  // wrap to 0 and start over.
  for (std::size_t at = 0; at < complaints.size();) {
    const std::size_t end = complaints.find('\n', at);
    log_runtime_line(LogLevel::kWarn, std::string_view(complaints).substr(at, end - at));
    at = end + 1;
  }
}

const FunctionInfo& function_info() {
  return g_function_info;
}

}  // namespace function_service
