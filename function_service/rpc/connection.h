// Serves one accepted connection of the `Function` service (Ping, Invoke): every call gets one
// whole reply, one reply at a time, in the order calls finish; the socket is closed once reading
// has stopped and the last call has replied. Nothing here logs or ends the process.
//
// Reading stops when the peer closes or a message cannot be read; after a failed write, later
// replies are dropped. At `max_pending` calls running or waiting to send, reading pauses; a peer
// that takes no byte of a reply for `send_patience` is given up (reset). The thread that read a
// call runs it, so a call costs no other thread's wake-up; once a call has run a tick of the
// call watch (call_watch.h), reading goes on on a thread of the pool, so a slow call delays no
// other. Without a thread to be had, calls behind a slow one wait for it, but all get replies.
#pragma once

#include <chrono>
#include <cstdint>

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

class CallThreads;

struct RpcLimits {
  std::uint32_t max_pending = 256;
  std::chrono::milliseconds send_patience{60000};
};

// Takes ownership of `fd`; returns when this thread's share is done: reading stopped, or moved
// to another thread while this one ran a call. REQUIRES: `base` and `handler` outlive every
// call, which may still be running after this returns.
// `threads` gives the threads that reading moves to while a call runs.
void serve_rpc_connection(int fd, const Context& base, const Handler& handler,
                          const RpcLimits& limits, CallThreads& threads);

}  // namespace function_service
