// The legacy RPC transport: serves the `Function` service (Ping, Invoke) on a local TCP port.
#pragma once

#include <string_view>

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// `port` is _LAMBDA_SERVER_PORT: digits or a service name. Ends the process itself when
// listening fails; returns only when accepting fails.
Status start_rpc_transport(const Context& base, std::string_view port, const Handler& handler);

}  // namespace function_service
