// Filling function_info() from the environment: once, by start(), before any thread exists.
#pragma once

#include <string>

#include "function_service/function_info.h"

namespace function_service {

// The values the environment holds now; what cannot be used is described in `complaints`, one
// line each.
FunctionInfo function_info_from_environment(std::string* complaints = nullptr);

// AWS_LAMBDA_MAX_CONCURRENCY's value (null when unset) as a worker count.
int max_concurrency_from(const char* value, std::string* complaints);

// Makes function_info() return function_info_from_environment(), logging the complaints.
void load_function_info();

}  // namespace function_service
