/*
 * Reports through the returned Status that the transport cannot start; the handler is never
 * called.
 */
#include "function_service/api_transport.h"

namespace function_service {

Status start_api_transport(const Context&, std::string_view, const Handler&) {
  return Status::Error("the runtime api transport is not available yet");
}

}  // namespace function_service
