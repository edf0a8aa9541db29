// Publishing the invocation's trace header as _X_AMZN_TRACE_ID in the process environment.
// setenv would leak every replaced value for the life of the process (glibc never frees them),
// so the runtime owns the "NAME=value" strings it hands to putenv and frees one only when no
// handler can still hold a pointer into it: no invocation that was running while it or an older
// value was in place still runs, kTraceValuesKept newer values have replaced it (a grace for
// threads of a handler's own that read it between invocations), and it is no thread's last
// value. Memory is thus bounded by the values set while the longest invocation in flight runs,
// plus twice that grace (values are swept once per grace's worth), plus one value per thread
// that ran an invocation. Safe to use from several threads at once. A value equal to the
// variable's is not set again: an invocation whose value is the one its thread's last
// invocation left in place takes no lock; any other takes one lock once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace function_service {

inline constexpr char kTraceVariable[] = "_X_AMZN_TRACE_ID";
inline constexpr std::size_t kTraceValuesKept = 64;

// One invocation's use of the variable: from set() until the scope ends, the value that set()
// left in place and every later one stay allocated.
// REQUIRES: the scopes of one thread end in the reverse order of their set().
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
  bool set_ = false;
  std::uint64_t outer_ = 0;  // what the thread's reads were held from before set()
};

// Frees the values nobody can hold any more, then counts those still allocated.
std::size_t trace_values_allocated();

}  // namespace function_service
