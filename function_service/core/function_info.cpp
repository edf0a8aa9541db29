#include <stdlib.h>

#include <charconv>
#include <string_view>

#include "core/function_info_env.h"

namespace function_service {
namespace {

FunctionInfo g_function_info;

std::string variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

int megabytes(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || value < 0) return 0;
  return value;
}

}  // namespace

FunctionInfo function_info_from_environment() {
  FunctionInfo info;
  info.name = variable("AWS_LAMBDA_FUNCTION_NAME");
  info.version = variable("AWS_LAMBDA_FUNCTION_VERSION");
  info.memory_size_mb = megabytes(variable("AWS_LAMBDA_FUNCTION_MEMORY_SIZE"));
  info.log_group_name = variable("AWS_LAMBDA_LOG_GROUP_NAME");
  info.log_stream_name = variable("AWS_LAMBDA_LOG_STREAM_NAME");
  return info;
}

void load_function_info() {
  g_function_info = function_info_from_environment();
}

const FunctionInfo& function_info() {
  return g_function_info;
}

}  // namespace function_service
