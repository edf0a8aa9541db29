/*
 * Always fails: start_rpc_transport() ignores its arguments, starts nothing and returns an error
 * status.
 */
#include "function_service/rpc_transport.h"

namespace function_service {

Status start_rpc_transport(const Context&, std::string_view, const Handler&) {
  return Status::Error("the rpc transport is not available yet");
}

}  // namespace function_service
