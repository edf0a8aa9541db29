// The runtime's way to attach an invocation's values to its context; handlers only read them.
#pragma once

#include <string_view>

#include "function_service/context.h"

namespace function_service {

class ContextAccess {
 public:
  static void attach(Context& ctx, const FunctionContext* function_context) {
    ctx.function_context_ = function_context;
  }
  static void attach(Context& ctx, std::string_view key, std::string_view value) {
    ctx.key_ = key;
    ctx.value_ = value;
  }
  static void attach(Context& ctx, ResponseStream* response) { ctx.response_ = response; }
  static ResponseStream* response(const Context& ctx) { return ctx.response_; }
};

}  // namespace function_service
