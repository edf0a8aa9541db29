/*
 * Pairs the RPC side with an OK status; the Runtime API maker returns its own, which callers must
 * check.
 */
#include "tools/local_invoke/make_side.h"

#include "tools/local_invoke/rpc_side.h"
#include "tools/local_invoke/runtime_api_side.h"

namespace local_invoke {

MadeSide make_side(const Options& options, Waker& waker) {
  if (options.rpc) return {make_rpc_side(options, waker), function_service::Status()};
  return make_runtime_api_side(options, waker);
}

}  // namespace local_invoke
