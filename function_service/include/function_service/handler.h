// The interface a function's own handler implements.
//
//   function_service::Result handle(const function_service::Context& ctx,
//                                   std::string_view payload);
//
// A handler gets the invocation context and the event, and gives back a JSON value, no value
// (encoded as null) or an error with a message and a type name. An exception that escapes the
// handler is reported as an abnormal end; over the Runtime API the process then exits once the
// report is posted.
//
// make_handler adapts the other shapes a handler may have:
//   arguments:  (), (payload), (ctx, payload), (event), (ctx, event)
//               payload: std::string_view, the event's bytes as they came;
//               event: const boost::json::value&, the event parsed as JSON. An event that is not
//               JSON, or nests arrays and objects deeper than kMaxEventDepth, is reported as an
//               error of type "Runtime.InvalidEvent" and the handler is not called.
//   result:     void (null), Result, boost::json::value (or a json object, array or string),
//               HandlerError, bool, an integer, a floating-point number, or a string
//               (std::string, std::string_view, const char*), each encoded as its JSON value.
//               Each of them also converts to Result, to the same value: `return "done";`.
// A streaming handler takes a ResponseWriter& last and writes its response through it
// (response_writer.h): (ctx, payload, writer), (payload, writer), (ctx, event, writer) or
// (event, writer), returning void, Result or HandlerError. An error it returns ends the response
// as failed, as writer.fail() does; a value it returns is written, as JSON, after the rest.
// A typed event: a handler may take, in place of the event, a type T of its own (or of
// function_service::events) for which `bool from_json(const boost::json::value&, T&,
// std::string& error)` is found by argument-dependent lookup: (event), (ctx, event),
// (event, ctx), (event, writer) or (ctx, event, writer), with event a const T&. The event is
// parsed and decoded before the call; a document from_json refuses is reported as an error of
// type "Runtime.InvalidEvent" with its message, and the handler is not called.
// A result may also be of a type with a boost::json::value_from conversion of its own (a
// tag_invoke: events::HttpResponse, events::SqsBatchResponse, ...), encoded as its JSON value.
// Any other callable fails to compile with a message naming these shapes.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "function_service/context.h"
#include "function_service/response_writer.h"

namespace function_service {

namespace handler_detail {

template <class R>
constexpr bool is_string_like() {
  using T = std::remove_cvref_t<R>;
  return std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
         std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;
}

// The plain results that stand for a JSON value: JSON classes other than boost::json::value
// itself, bool, numbers and strings.
template <class R>
constexpr bool is_json_like() {
  using T = std::remove_cvref_t<R>;
  return (std::is_class_v<T> && !std::is_same_v<T, boost::json::value> &&
          std::is_convertible_v<T, boost::json::value>) ||
         std::is_arithmetic_v<T> || is_string_like<T>();
}

template <class R>
boost::json::value to_json(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(static_cast<bool>(r));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<std::int64_t>(r));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<std::uint64_t>(r));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(r));
  } else if constexpr (is_string_like<T>()) {
    if constexpr (std::is_pointer_v<T>) {  // a character array is never null
      if (r == nullptr) return boost::json::value(nullptr);
    }
    return boost::json::value(boost::json::string_view(std::string_view(r)));
  } else {
    return boost::json::value(std::forward<R>(r));
  }
}

// Results of a type with a conversion of its own for boost::json::value_from (a tag_invoke
// found by argument-dependent lookup), other than the plain ones above; the library's generic
// conversions (of containers, say) do not count.
template <class R>
constexpr bool is_value_from_result() {
  using T = std::remove_cvref_t<R>;
  if constexpr (!std::is_class_v<T> || is_json_like<T>() || std::is_same_v<T, boost::json::value>) {
    return false;
  } else {
    return requires(boost::json::value & json, const T& v) {
      tag_invoke(boost::json::value_from_tag(), json, v);
    };
  }
}

}  // namespace handler_detail

struct HandlerError {
  std::string message;
  std::string type;  // reported without namespace qualification ("a::b::NotFound" -> "NotFound")
};

class Result {
 public:
  Result() = default;  // no value: the result is null
  Result(boost::json::value value) : outcome_(std::move(value)) {}
  Result(HandlerError error) : outcome_(std::move(error)) {}
  // Whatever else a handler may return converts as it does there: `return "done";`.
  template <class T>
  requires(handler_detail::is_json_like<T>()) Result(T&& value)
      : outcome_(handler_detail::to_json(std::forward<T>(value))) {}
  template <class T>
  requires(handler_detail::is_value_from_result<T>()) Result(T&& value)
      : outcome_(boost::json::value_from(std::forward<T>(value))) {}
  // An error reported with the exception's message and dynamic type name.
  static Result from_exception(const std::exception& e);

  bool has_value() const { return std::holds_alternative<boost::json::value>(outcome_); }
  bool is_error() const { return std::holds_alternative<HandlerError>(outcome_); }
  const boost::json::value& value() const { return std::get<boost::json::value>(outcome_); }
  const HandlerError& error() const { return std::get<HandlerError>(outcome_); }

 private:
  std::variant<std::monostate, boost::json::value, HandlerError> outcome_;
};

using Handler = std::function<Result(const Context& ctx, std::string_view payload)>;

// Events nested deeper than this are refused: parsing recurses once per level, and handlers may
// run on threads with small stacks.
inline constexpr std::size_t kMaxEventDepth = 1000;

// The type reported for an event that a handler taking parsed JSON cannot be given.
inline constexpr std::string_view kInvalidEventError = "Runtime.InvalidEvent";

namespace handler_detail {

// Stand-ins that convert only to the payload's and the event's parameter types, so that a
// handler taking `const boost::json::value&` is not mistaken for one taking the bytes (a JSON
// value can be made from a string view).
struct PayloadArgument {
  operator std::string_view() const;
};
struct EventArgument {
  operator const boost::json::value&() const;
};

// A type a handler may take as its event (see the top of this file).
template <class T>
concept TypedEvent = std::is_class_v<T> && !std::is_same_v<T, boost::json::value> &&
                     std::is_default_constructible_v<T> &&
                     requires(const boost::json::value& json, T& out, std::string& error) {
  { from_json(json, out, error) } -> std::same_as<bool>;
};

// The parameter types of a callable that is not overloaded or generic; none otherwise.
template <class F>
struct Parameters {
  static constexpr bool known = false;
  using Types = std::tuple<>;
};
template <class R, class... A>
struct Parameters<R (*)(A...)> {
  static constexpr bool known = true;
  using Types = std::tuple<A...>;
};
template <class R, class... A>
struct Parameters<R (*)(A...) noexcept> : Parameters<R (*)(A...)> {};
template <class C, class R, class... A>
struct Parameters<R (C::*)(A...)> : Parameters<R (*)(A...)> {};
template <class C, class R, class... A>
struct Parameters<R (C::*)(A...) const> : Parameters<R (*)(A...)> {};
template <class C, class R, class... A>
struct Parameters<R (C::*)(A...) noexcept> : Parameters<R (*)(A...)> {};
template <class C, class R, class... A>
struct Parameters<R (C::*)(A...) const noexcept> : Parameters<R (*)(A...)> {};
template <class F>
requires requires {
  &F::operator();
}
struct Parameters<F> : Parameters<decltype(&F::operator())> {};

template <class F, std::size_t I>
using Parameter = std::remove_cvref_t<std::tuple_element_t<I, typename Parameters<F>::Types>>;

template <class F, std::size_t N>
constexpr bool has_parameters() {
  if constexpr (!Parameters<F>::known) {
    return false;
  } else {
    return std::tuple_size_v<typename Parameters<F>::Types> == N;
  }
}

// The shapes a handler may have (see the top of this file); kNone for any other callable.
enum class Shape {
  kNone,
  kContextPayload,        // (ctx, payload)
  kContextEvent,          // (ctx, event)
  kPayload,               // (payload)
  kEvent,                 // (event)
  kNoArguments,           // ()
  kContextPayloadWriter,  // (ctx, payload, writer)
  kContextEventWriter,    // (ctx, event, writer)
  kPayloadWriter,         // (payload, writer)
  kEventWriter,           // (event, writer)
  kTyped,                 // (typed)
  kContextTyped,          // (ctx, typed)
  kTypedContext,          // (typed, ctx)
  kTypedWriter,           // (typed, writer)
  kContextTypedWriter,    // (ctx, typed, writer)
};

constexpr bool is_streaming(Shape s) {
  return s == Shape::kContextPayloadWriter || s == Shape::kContextEventWriter ||
         s == Shape::kPayloadWriter || s == Shape::kEventWriter || s == Shape::kTypedWriter ||
         s == Shape::kContextTypedWriter;
}
constexpr bool is_typed(Shape s) {
  return s == Shape::kTyped || s == Shape::kContextTyped || s == Shape::kTypedContext ||
         s == Shape::kTypedWriter || s == Shape::kContextTypedWriter;
}
// Whether the handler takes the event parsed as JSON, not as a type of its own.
constexpr bool takes_json(Shape s) {
  return s == Shape::kContextEvent || s == Shape::kEvent || s == Shape::kContextEventWriter ||
         s == Shape::kEventWriter;
}

// Shapes taking a typed event; the event type is typed_event<F>.
template <class F>
constexpr Shape typed_shape() {
  if constexpr (has_parameters<F, 1>()) {
    if constexpr (TypedEvent<Parameter<F, 0>>) return Shape::kTyped;
  } else if constexpr (has_parameters<F, 2>()) {
    using A = Parameter<F, 0>;
    using B = Parameter<F, 1>;
    if constexpr (std::is_same_v<A, Context> && TypedEvent<B>) return Shape::kContextTyped;
    if constexpr (TypedEvent<A> && std::is_same_v<B, Context>) return Shape::kTypedContext;
    if constexpr (TypedEvent<A> && std::is_same_v<B, ResponseWriter>) return Shape::kTypedWriter;
  } else if constexpr (has_parameters<F, 3>()) {
    if constexpr (std::is_same_v<Parameter<F, 0>, Context> && TypedEvent<Parameter<F, 1>> &&
                  std::is_same_v<Parameter<F, 2>, ResponseWriter>) {
      return Shape::kContextTypedWriter;
    }
  }
  return Shape::kNone;
}

template <class F, bool = is_typed(typed_shape<F>())>
struct TypedEventOf {
  using type = std::monostate;
};
template <class F>
struct TypedEventOf<F, true> {
  using type = Parameter<F, (typed_shape<F>() == Shape::kContextTyped ||
                             typed_shape<F>() == Shape::kContextTypedWriter)
                                ? 1
                                : 0>;
};
template <class F>
using typed_event = typename TypedEventOf<F>::type;

template <class F>
constexpr Shape shape() {
  if constexpr (std::is_invocable_v<F&, const Context&, PayloadArgument, ResponseWriter&>)
    return Shape::kContextPayloadWriter;
  if constexpr (std::is_invocable_v<F&, const Context&, EventArgument, ResponseWriter&>)
    return Shape::kContextEventWriter;
  if constexpr (std::is_invocable_v<F&, PayloadArgument, ResponseWriter&>)
    return Shape::kPayloadWriter;
  if constexpr (std::is_invocable_v<F&, EventArgument, ResponseWriter&>) return Shape::kEventWriter;
  if constexpr (std::is_invocable_v<F&, const Context&, PayloadArgument>)
    return Shape::kContextPayload;
  if constexpr (std::is_invocable_v<F&, const Context&, EventArgument>) return Shape::kContextEvent;
  if constexpr (std::is_invocable_v<F&, PayloadArgument>) return Shape::kPayload;
  if constexpr (std::is_invocable_v<F&, EventArgument>) return Shape::kEvent;
  if constexpr (std::is_invocable_v<F&>) return Shape::kNoArguments;
  return typed_shape<F>();
}

template <class R>
constexpr bool is_result_like() {
  using T = std::remove_cvref_t<R>;
  return std::is_void_v<T> || std::is_same_v<T, Result> || std::is_same_v<T, HandlerError> ||
         std::is_same_v<T, boost::json::value> || is_json_like<T>() || is_value_from_result<T>();
}

// The event as JSON, or the error that stands for it.
HandlerError parse_event(std::string_view payload, boost::json::value& event);

// The event parsed into `json` and decoded from it into `out`, or the error that stands for it.
template <class T>
HandlerError decode_event(std::string_view payload, boost::json::value& json, T& out) {
  HandlerError invalid = parse_event(payload, json);
  if (!invalid.type.empty()) return invalid;
  std::string error;
  if (!from_json(std::as_const(json), out, error)) {
    return HandlerError{std::move(error), std::string(kInvalidEventError)};
  }
  return {};
}

// Calls a handler of a typed shape; `writer` is null for a non-streaming one.
template <class F>
decltype(auto) call_typed(F& f, const Context& ctx, const typed_event<F>& event,
                          ResponseWriter* writer) {
  constexpr Shape kShape = typed_shape<F>();
  if constexpr (kShape == Shape::kTyped) {
    return f(event);
  } else if constexpr (kShape == Shape::kContextTyped) {
    return f(ctx, event);
  } else if constexpr (kShape == Shape::kTypedContext) {
    return f(event, ctx);
  } else if constexpr (kShape == Shape::kTypedWriter) {
    return f(event, *writer);
  } else {
    return f(ctx, event, *writer);
  }
}

// The invocation's response writer, from now on the way its response leaves; null outside an
// invocation.
ResponseWriter* open_response(const Context& ctx);

template <class R>
constexpr bool is_stream_result() {
  using T = std::remove_cvref_t<R>;
  return std::is_void_v<T> || std::is_same_v<T, Result> || std::is_same_v<T, HandlerError>;
}

template <class F>
Handler make_streaming_handler(F f) {
  constexpr Shape kShape = shape<F>();
  return [f = std::move(f)](const Context& ctx, std::string_view payload) mutable -> Result {
    boost::json::value event;
    if constexpr (handler_detail::takes_json(kShape)) {
      HandlerError invalid = parse_event(payload, event);
      if (!invalid.type.empty()) return Result(std::move(invalid));
    }
    [[maybe_unused]] typed_event<F> typed;
    if constexpr (handler_detail::is_typed(kShape)) {
      HandlerError invalid = decode_event(payload, event, typed);
      if (!invalid.type.empty()) return Result(std::move(invalid));
    }
    ResponseWriter* writer = open_response(ctx);
    if (writer == nullptr) {
      return Result(HandlerError{"a streaming handler ran outside an invocation",
                                 "Runtime.NoResponseStream"});
    }
    auto call = [&]() -> decltype(auto) {
      if constexpr (kShape == Shape::kContextPayloadWriter) {
        return f(ctx, payload, *writer);
      } else if constexpr (kShape == Shape::kContextEventWriter) {
        return f(ctx, std::as_const(event), *writer);
      } else if constexpr (kShape == Shape::kPayloadWriter) {
        return f(payload, *writer);
      } else if constexpr (kShape == Shape::kEventWriter) {
        return f(std::as_const(event), *writer);
      } else {
        return call_typed(f, ctx, std::as_const(typed), writer);
      }
    };
    using R = decltype(call());
    static_assert(is_stream_result<R>(),
                  "a streaming handler returns void, function_service::Result or "
                  "function_service::HandlerError");
    if constexpr (std::is_void_v<R>) {
      call();
      return Result();
    } else {
      return Result(call());
    }
  };
}

}  // namespace handler_detail

// Adapts any of the shapes listed at the top of this file to a Handler.
template <class F>
Handler make_handler(F f) {
  constexpr handler_detail::Shape kShape = handler_detail::shape<F>();
  static_assert(kShape != handler_detail::Shape::kNone,
                "a handler is callable as f(), f(payload), f(ctx, payload), f(event) or "
                "f(ctx, event), with ctx a const function_service::Context&, payload a "
                "std::string_view and event a const boost::json::value& or an event type's "
                "const T& (one with from_json), or streams with a "
                "function_service::ResponseWriter& after those (f(payload, writer), ...)");
  if constexpr (handler_detail::is_streaming(kShape)) {
    return handler_detail::make_streaming_handler(std::move(f));
  } else if constexpr (handler_detail::is_typed(kShape)) {
    return [f = std::move(f)](const Context& ctx, std::string_view payload) mutable -> Result {
      boost::json::value json;
      handler_detail::typed_event<F> event;
      HandlerError invalid = handler_detail::decode_event(payload, json, event);
      if (!invalid.type.empty()) return Result(std::move(invalid));
      using R = decltype(handler_detail::call_typed(f, ctx, std::as_const(event), nullptr));
      static_assert(handler_detail::is_result_like<R>(),
                    "a handler returns void, function_service::Result, boost::json::value, "
                    "function_service::HandlerError, bool, an integer, a floating-point number, "
                    "a string, or a type with a boost::json::value_from conversion");
      if constexpr (std::is_void_v<R>) {
        handler_detail::call_typed(f, ctx, std::as_const(event), nullptr);
        return Result();
      } else {
        return Result(handler_detail::call_typed(f, ctx, std::as_const(event), nullptr));
      }
    };
  } else if constexpr (kShape != handler_detail::Shape::kNone) {
    return [f = std::move(f)](const Context& ctx, std::string_view payload) mutable -> Result {
      boost::json::value event;
      if constexpr (handler_detail::takes_json(kShape)) {
        HandlerError invalid = handler_detail::parse_event(payload, event);
        if (!invalid.type.empty()) return Result(std::move(invalid));
      }
      auto call = [&]() -> decltype(auto) {
        if constexpr (kShape == handler_detail::Shape::kContextPayload) {
          return f(ctx, payload);
        } else if constexpr (kShape == handler_detail::Shape::kContextEvent) {
          return f(ctx, std::as_const(event));
        } else if constexpr (kShape == handler_detail::Shape::kPayload) {
          return f(payload);
        } else if constexpr (kShape == handler_detail::Shape::kEvent) {
          return f(std::as_const(event));
        } else {
          return f();
        }
      };
      using R = decltype(call());
      static_assert(handler_detail::is_result_like<R>(),
                    "a handler returns void, function_service::Result, boost::json::value, "
                    "function_service::HandlerError, bool, an integer, a floating-point number, "
                    "a string, or a type with a boost::json::value_from conversion");
      if constexpr (std::is_void_v<R>) {
        call();
        return Result();
      } else {
        return Result(call());
      }
    };
  } else {
    return Handler();
  }
}

}  // namespace function_service
