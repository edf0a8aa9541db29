// Publishing the invocation's trace header as _X_AMZN_TRACE_ID in the process environment.
// setenv would leak every replaced value for the life of the process (glibc never frees
// them), so the runtime owns the "NAME=value" strings it hands to putenv: each is freed once 63
// newer values have replaced it, which leaves readers of a recent value plenty of time. Safe
// to call from several threads at once; no lock of ours is taken, only the C library's own.
#pragma once

#include <string_view>

namespace function_service {

inline constexpr char kTraceVariable[] = "_X_AMZN_TRACE_ID";

// Sets the variable to `value`. A value holding a NUL byte cannot be represented and leaves
// the variable as it was; then, or if the environment cannot grow, the result is false.
bool set_trace_variable(std::string_view value);

}  // namespace function_service
