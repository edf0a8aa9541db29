// Start-up: picks the transport from the environment and runs it; never returns.
// _LAMBDA_SERVER_PORT starts the legacy RPC transport, AWS_LAMBDA_RUNTIME_API the Runtime API
// transport. The first non-empty variable, in that order, wins; with none set the process ends
// with a log line naming both. Every fatal condition is one log line and exit status 1.
// The function's own facts (function_info.h) are read from the environment first.
//
//   int main() { function_service::start(handle); }
#pragma once

#include <type_traits>
#include <utility>

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// Every invocation context derives from `base`, which must live as long as the process.
[[noreturn]] void start(const Context& base, const Handler& handler);

// The same with a base context of the runtime's own.
[[noreturn]] void start(const Handler& handler);

// Both forms with any handler shape make_handler accepts.
template <class F>
requires(!std::is_same_v<std::remove_cvref_t<F>, Handler>)
    [[noreturn]] void start(const Context& base, F&& f) {
  start(base, make_handler(std::forward<F>(f)));
}
template <class F>
requires(!std::is_same_v<std::remove_cvref_t<F>, Handler>) [[noreturn]] void start(F&& f) {
  start(make_handler(std::forward<F>(f)));
}

}  // namespace function_service
