/*
 * Answers each invocation with the fixed payload "null", reading none of its arguments.
 */
#include "function_service/invocation.h"

namespace function_service {

InvocationResponse invoke(const Context&, const Handler&, const InvocationRequest&) {
  InvocationResponse response;
  response.payload = "null";
  return response;
}

}  // namespace function_service
