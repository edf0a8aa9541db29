// Serves one accepted RPC connection: reads calls of the `Function` service (Ping, Invoke) and
// runs each on a thread of its own (call_threads.h), so calls on a connection overlap and never
// wait for each other. Replies go out whole, one at a time, under the connection's send lock,
// in the order calls finish. After a failed write every later reply is dropped. When reading
// stops (the peer closed, a call header cannot be decoded, a message is too long, or memory
// ran out reading one) the descriptor is closed once the last running call has replied.
// Bounds per connection: at most `max_pending` calls running or waiting to send, beyond which
// reading pauses until one replies; a reply that makes no progress for `send_patience` gives
// the connection up (reset). Nothing here logs or ends the process.
#pragma once

#include <chrono>
#include <cstdint>

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

struct RpcLimits {
  std::uint32_t max_pending = 256;
  std::chrono::milliseconds send_patience{60000};
};

// Takes ownership of `fd`; returns when reading stops. `base` and `handler` must outlive every
// call, which may still be running after this returns.
void serve_rpc_connection(int fd, const Context& base, const Handler& handler,
                          const RpcLimits& limits = RpcLimits());

}  // namespace function_service
