// What the service says about the function itself, read from the environment once, at start-up:
// AWS_LAMBDA_FUNCTION_NAME, AWS_LAMBDA_FUNCTION_VERSION, AWS_LAMBDA_FUNCTION_MEMORY_SIZE,
// AWS_LAMBDA_LOG_GROUP_NAME and AWS_LAMBDA_LOG_STREAM_NAME. An unset variable leaves its field
// empty (memory size 0, also when the value is not a decimal number of megabytes).
// AWS_LAMBDA_MAX_CONCURRENCY, set by the service on Lambda Managed Instances, gives
// max_concurrency: how many invocations the Runtime API transport runs at once.
#pragma once

#include <string>

namespace function_service {

struct FunctionInfo {
  std::string name;
  std::string version;  // "$LATEST" or a published version number
  int memory_size_mb = 0;
  std::string log_group_name;
  std::string log_stream_name;
  // 1 when unset, empty or not a positive decimal number (logged at start-up); at most
  // kMaxConcurrencyCap. The legacy RPC interface runs its calls as they come, whatever this is.
  int max_concurrency = 1;
};

inline constexpr int kMaxConcurrencyCap = 256;

// The values read by start(); all empty before it runs. Safe to call from any thread.
const FunctionInfo& function_info();

}  // namespace function_service
