#include "rpc/server.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "function_service/log.h"
#include "rpc/connection.h"

namespace function_service {

Status serve_rpc(const RpcListener& listener, const Context& base, const Handler& handler) {
  for (;;) {
    int fd = -1;
    if (Status s = accept_rpc(listener, &fd); !s.ok()) {
      log_line("rpc.Serve: accept:" + s.message());
      return Status::error("accept should not have returned");
    }
    try {
      std::thread([fd, &base, &handler] { serve_rpc_connection(fd, base, handler); }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the peer sees the connection closed, the others carry on.
      ::close(fd);
    }
  }
}

}  // namespace function_service
