// The RPC accept loop: every accepted connection is served on a detached thread of its own
// (rpc_connection.h) while this thread goes straight back to accepting. The first accept
// failure ends serving: it is logged as "rpc.Serve: accept:" + its text, and serve_rpc returns
// "accept should not have returned". Connections still open keep being served.
#pragma once

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"
#include "rpc/listener.h"

namespace function_service {

// `base` and `handler` must outlive every connection.
Status serve_rpc(const RpcListener& listener, const Context& base, const Handler& handler);

}  // namespace function_service
