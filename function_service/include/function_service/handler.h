// The interface a function's own handler implements.
//
//   function_service::Result handle(const function_service::Context& ctx,
//                                   std::string_view payload);
//
// A handler gets the invocation context and the event payload (the bytes as they came, not
// parsed) and gives back a JSON value, no value (encoded as null) or an error with a message and
// a type name. An exception that escapes the handler is reported as an abnormal end; over the
// Runtime API the process then exits once the report is posted.
#pragma once

#include <boost/json/value.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "function_service/context.h"

namespace function_service {

struct HandlerError {
  std::string message;
  std::string type;  // reported without namespace qualification ("a::b::NotFound" -> "NotFound")
};

class Result {
 public:
  Result() = default;  // no value: the result is null
  Result(boost::json::value value) : v_(std::move(value)) {}
  Result(HandlerError error) : v_(std::move(error)) {}
  // An error reported with the exception's message and dynamic type name.
  static Result from_exception(const std::exception& e);

  bool has_value() const { return std::holds_alternative<boost::json::value>(v_); }
  bool is_error() const { return std::holds_alternative<HandlerError>(v_); }
  const boost::json::value& value() const { return std::get<boost::json::value>(v_); }
  const HandlerError& error() const { return std::get<HandlerError>(v_); }

 private:
  std::variant<std::monostate, boost::json::value, HandlerError> v_;
};

using Handler = std::function<Result(const Context& ctx, std::string_view payload)>;

// Adapts any of these callables to a Handler: f(), f(payload), f(ctx, payload), each returning
// void, Result or something a Result is made from (boost::json::value, HandlerError).
template <class F>
Handler make_handler(F f) {
  return [f = std::move(f)](const Context& ctx, std::string_view payload) -> Result {
    auto call = [&]() -> decltype(auto) {
      if constexpr (std::is_invocable_v<F&, const Context&, std::string_view>) {
        return f(ctx, payload);
      } else if constexpr (std::is_invocable_v<F&, std::string_view>) {
        return f(payload);
      } else {
        return f();
      }
    };
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      return Result();
    } else {
      return Result(call());
    }
  };
}

}  // namespace function_service
