// Serves one accepted RPC connection: reads calls of the `Function` service (Ping, Invoke) and
// runs each on a thread of its own, so calls on a connection overlap and never wait for each
// other. Replies go out whole, one at a time, under the connection's send lock, in the order
// calls finish. After a failed write every later reply is dropped. When reading stops (the peer
// closed, or a call header cannot be decoded) the descriptor is closed once the last running
// call has replied. Nothing here logs or ends the process.
#pragma once

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// Takes ownership of `fd`; returns when reading stops. `base` and `handler` must outlive every
// call, which may still be running after this returns.
void serve_rpc_connection(int fd, const Context& base, const Handler& handler);

}  // namespace function_service
