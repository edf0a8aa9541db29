// The legacy RPC caller: each child gets a fresh loopback port in _LAMBDA_SERVER_PORT; the side
// connects as soon as the function listens, calls Function.Ping, and then Function.Invoke once
// per invocation on that one connection, each call on a thread of its own so the session keeps
// reading the function's output meanwhile.
#pragma once

#include <memory>

#include "tools/local_invoke/side.h"

namespace local_invoke {

std::unique_ptr<Side> make_rpc_side(const Options& options, Waker& waker);

}  // namespace local_invoke
