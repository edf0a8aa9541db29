// Start-up: picks the transport from the environment and runs it; never returns.
// _LAMBDA_SERVER_PORT starts the legacy RPC transport, AWS_LAMBDA_RUNTIME_API the Runtime API
// transport. The first non-empty variable, in that order, wins; with none set the process ends
// with a log line naming both. Every fatal condition is one log line and exit status 1.
#pragma once

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

[[noreturn]] void start(const Context& base, const Handler& handler);

}  // namespace function_service
