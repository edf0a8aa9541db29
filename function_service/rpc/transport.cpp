#include "rpc/transport.h"

#include "function_service/log.h"
#include "rpc/listener.h"
#include "rpc/server.h"

namespace function_service {

// The method table is fixed at compile time, so registering the service cannot fail and there
// is no "failed to register handler function" path.
Status start_rpc_transport(const Context& base, std::string_view port, const Handler& handler) {
  RpcListener listener;
  if (Status s = listen_rpc(port, &listener); !s.ok()) fatal(s.message());
  return serve_rpc(listener, base, handler);
}

}  // namespace function_service
