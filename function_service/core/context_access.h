// The runtime's way to attach an invocation's values to its context; handlers only read them.
#pragma once

#include <string_view>

#include "function_service/context.h"

namespace function_service {

class ResponseStream;

namespace detail {
struct InvocationSlots {
  const FunctionContext* function_context = nullptr;
  std::string_view key;  // one attached text, read through Context::value
  std::string_view value;
  ResponseStream* response = nullptr;  // the invocation's response, for a streaming handler
};
}  // namespace detail

class ContextAccess {
 public:
  // REQUIRES: `slots` outlives every use of `ctx` and its children.
  static void attach(Context& ctx, const detail::InvocationSlots* slots) { ctx.slots_ = slots; }
  static const detail::InvocationSlots* slots(const Context& ctx) {
    for (const Context* c = &ctx; c != nullptr; c = c->parent_) {
      if (c->slots_ != nullptr) return c->slots_;
    }
    return nullptr;
  }
  static ResponseStream* response(const Context& ctx) {
    const detail::InvocationSlots* s = slots(ctx);
    return s != nullptr ? s->response : nullptr;
  }
};

}  // namespace function_service
