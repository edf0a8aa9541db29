// Start-up: picks the transport from the environment and runs it; never returns.
// _LAMBDA_SERVER_PORT starts the legacy RPC transport, AWS_LAMBDA_RUNTIME_API the Runtime API
// transport. The first non-empty variable, in that order, wins; with none set the process ends
// with a log line naming both. Every fatal condition is one log line and exit status 1.
// The function's own facts (function_info.h) are read from the environment first. With
// AWS_LAMBDA_MAX_CONCURRENCY above 1 (Lambda Managed Instances) the Runtime API transport runs
// that many invocations at once, each on a thread of its own: the handler must be thread-safe,
// and _X_AMZN_TRACE_ID is not set (read the context's "x-amzn-trace-id" instead).
//
//   int main() { function_service::start(handle); }
//
// A function with set-up of its own passes it first, as an init step: a callable taking nothing
// and returning void, Result or HandlerError, run once before the first invocation.
//
//   int main() { function_service::start(connect_to_the_table, handle); }
//
// A step that returns an error or throws fails the start: over the Runtime API the error is
// posted to .../runtime/init/error (its document, and its type in
// Lambda-Runtime-Function-Error-Type) so the service shows the cause; then, over either
// transport, the process logs "init step failed with <type>: <message>" and exits with status 1.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// Every invocation context derives from `base`, which must live as long as the process.
[[noreturn]] void start(const Context& base, const Handler& handler);

// The same with a base context of the runtime's own.
[[noreturn]] void start(const Handler& handler);

using InitStep = std::function<Result()>;

// The same after `init` has succeeded.
[[noreturn]] void start(const Context& base, const InitStep& init, const Handler& handler);
[[noreturn]] void start(const InitStep& init, const Handler& handler);

namespace handler_detail {

template <class I>
InitStep make_init_step(I init) {
  using R = std::invoke_result_t<I&>;
  static_assert(std::is_void_v<R> || std::is_same_v<std::remove_cvref_t<R>, Result> ||
                    std::is_same_v<std::remove_cvref_t<R>, HandlerError>,
                "an init step returns void, function_service::Result or "
                "function_service::HandlerError");
  return [init = std::move(init)]() mutable -> Result {
    if constexpr (std::is_void_v<R>) {
      init();
      return Result();
    } else {
      return Result(init());
    }
  };
}

template <class I>
constexpr bool is_init_step() {
  return std::is_invocable_v<I&> && !std::is_base_of_v<Context, std::remove_cvref_t<I>>;
}

}  // namespace handler_detail

template <class I, class F>
requires(handler_detail::is_init_step<I>() && !(std::is_same_v<std::remove_cvref_t<I>, InitStep> &&
                                                std::is_same_v<std::remove_cvref_t<F>, Handler>))
    [[noreturn]] void start(const Context& base, I&& init, F&& f) {
  start(base, handler_detail::make_init_step(std::forward<I>(init)),
        make_handler(std::forward<F>(f)));
}
template <class I, class F>
requires(handler_detail::is_init_step<I>() && !(std::is_same_v<std::remove_cvref_t<I>, InitStep> &&
                                                std::is_same_v<std::remove_cvref_t<F>, Handler>))
    [[noreturn]] void start(I&& init, F&& f) {
  start(handler_detail::make_init_step(std::forward<I>(init)), make_handler(std::forward<F>(f)));
}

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
