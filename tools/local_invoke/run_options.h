// The options of every run, serving or not: the function and how it starts, its events, its
// identity and environment, and what each invocation carries. Each value is checked as it is
// read; finish_run_options checks what they say together once the whole command line is in.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "tools/local_invoke/options.h"

namespace local_invoke {

// Applies the run option `name` (its long form) with `value` (empty for a flag).
function_service::Status apply_run_option(std::string_view name, const std::string& value,
                                          Options* options);

// The options that name events, which --serve takes from requests instead.
bool is_event_option(std::string_view name);

// The checks across run options, then the defaults: --max-concurrency's variable, the sample
// event when none is named. An executable is needed unless only templates are to be printed.
function_service::Status finish_run_options(Options* options);

}  // namespace local_invoke
