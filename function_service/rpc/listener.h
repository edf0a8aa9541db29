// The RPC transport's listening socket on "localhost:" + port. The port is decimal digits (at
// most 65535) or a TCP service name from the services database; the listener is bound to
// 127.0.0.1, the first IPv4 address of localhost, with SO_REUSEADDR.
// Errors name the address and the cause: "listen tcp 127.0.0.1:9001: bind: address already in
// use", "listen tcp: lookup port foo: unknown port".
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

struct RpcListener {
  int fd = -1;
  std::string address;  // "127.0.0.1:9001", for error texts
};

Status listen_rpc(std::string_view port, RpcListener* listener);

// Waits for the next connection and stores its descriptor, with TCP_NODELAY set, in *fd. An
// interrupted wait and a connection aborted before it was accepted are retried; any other
// failure is returned, with code kExhausted when descriptors or kernel memory ran out.
Status accept_rpc(const RpcListener& listener, int* fd);

}  // namespace function_service
