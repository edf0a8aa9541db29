// The Runtime API transport: polls for invocations over HTTP, runs them, posts the outcome.
#pragma once

#include <string_view>

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// `address` is the host and port of the Runtime API (AWS_LAMBDA_RUNTIME_API). Returns only
// with the error that stopped the loop.
Status start_api_transport(const Context& base, std::string_view address, const Handler& handler);

}  // namespace function_service
