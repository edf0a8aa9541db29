// Tells the Runtime API that the function's set-up failed: POST .../runtime/init/error with the
// error document and the error's type in Lambda-Runtime-Function-Error-Type, expecting 202.
#pragma once

#include <string_view>

#include "base/status.h"
#include "core/invocation.h"

namespace function_service {

// `address` is AWS_LAMBDA_RUNTIME_API's value. The error's message is one of the post messages
// ("failed to POST to %s: got unexpected status code: %d", ...).
Status report_api_init_error(std::string_view address, const FunctionError& error);

}  // namespace function_service
