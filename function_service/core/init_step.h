// The function's own set-up before its first invocation, run by start-up: its failure, returned
// or thrown, becomes the FunctionError that start-up reports (an exception's with the frames of
// its throw site and ShouldExit set).
#pragma once

#include <memory>

#include "core/invocation.h"
#include "function_service/start.h"

namespace function_service {

// Null when the step succeeded. Never throws but std::bad_alloc.
std::unique_ptr<FunctionError> run_init_step(const InitStep& init);

// The log line that ends a process whose set-up failed.
std::string init_failure_message(const FunctionError& error);

}  // namespace function_service
