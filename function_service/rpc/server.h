// The RPC accept loop: every accepted connection goes to one of the server's event loops
// (rpc_loop.h), one per CPU the process may run on, to the one serving the fewest, while this
// thread goes straight back to accepting. Running out of descriptors or kernel memory is
// transient: it is logged as "rpc: accept: ...; accepting again shortly" (at most once a
// minute), and accepting resumes after a pause that grows from 10 to 100 ms, open connections
// being served meanwhile. Any other accept failure ends serving: it is logged as
// "rpc.Serve: accept:" + its text, and serve_rpc returns "accept should not have returned".
// Connections still open keep being served. A connection accepted while its loop has no thread
// and none can be had is kept and served once one can: logged as "rpc: no thread to serve a
// connection; serving it shortly" (at most once a minute), tried again after a pause that grows
// from 10 to 100 ms, accepting nothing meanwhile.
#pragma once

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"
#include "rpc/call_threads.h"
#include "rpc/connection.h"
#include "rpc/listener.h"

namespace function_service {

// The number of CPUs the process may run on (at least 1).
std::size_t available_cpus();

// REQUIRES: `base`, `handler` and `threads` outlive every connection.
Status serve_rpc(const RpcListener& listener, const Context& base, const Handler& handler,
                 const RpcLimits& limits = RpcLimits(),
                 CallThreads& threads = CallThreads::shared());

}  // namespace function_service
