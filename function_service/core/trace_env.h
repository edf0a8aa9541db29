// Publishing the invocation's trace header as _X_AMZN_TRACE_ID in the process environment.
// setenv would leak every replaced value for the life of the process (glibc never frees them),
// so the runtime owns the "NAME=value" strings it hands to putenv and frees one only when no
// handler can still hold a pointer into it: every invocation that was running while it was the
// variable's value has ended, and kTraceValuesKept newer values have replaced it (a grace for
// threads of a handler's own that read it between invocations). Memory is thus bounded by the
// values set while the longest invocation in flight runs, plus that grace, plus one value per
// thread that ran an invocation (kept until its next one). Safe to use from several threads at
// once; an invocation takes one lock once, and a value equal to the variable's is not set again.
#pragma once

#include <cstddef>
#include <string_view>

namespace function_service {

inline constexpr char kTraceVariable[] = "_X_AMZN_TRACE_ID";
inline constexpr std::size_t kTraceValuesKept = 64;

struct TraceValue;

// One invocation's use of the variable: from set() until the scope ends, the value that set()
// left in place and every later one stay allocated.
class TraceVariableScope {
 public:
  TraceVariableScope() = default;
  ~TraceVariableScope();
  TraceVariableScope(const TraceVariableScope&) = delete;
  TraceVariableScope& operator=(const TraceVariableScope&) = delete;

  // Sets the variable to `value`. A value holding a NUL byte cannot be represented and leaves
  // the variable as it was; then, or if memory runs out, the result is false. The value in
  // place afterwards is held either way, for the handler may read it.
  // REQUIRES: called at most once per scope.
  bool set(std::string_view value);

 private:
  TraceValue* held_ = nullptr;
};

// The values allocated and not yet freed.
std::size_t trace_values_allocated();

}  // namespace function_service
