// Running a handler in a test as the runtime runs it for one invocation, in-process:
//
//   function_service::test::Outcome out = function_service::test::invoke(handle, R"({"a":1})");
//   EXPECT_EQ(out.payload, R"({"b":2})");         // the bytes the runtime would post
//
// invoke takes a handler of any shape that start() takes (handler.h), streaming ones included,
// and the event's bytes; it gives back what the runtime would send to the service: the JSON
// result, or the error document, and for a streaming handler its pieces, content type and a
// function URL's head. An exception escaping the handler is caught and reported as the runtime
// reports it. The facts of the invocation (request ID, ARN, deadline, trace header, client
// context, identity) come from Facts. InvocationContext builds the same context for a handler
// called directly. The namespace is `test`, not `testing`, so that it meets no GoogleTest name.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/response_writer.h"

namespace function_service::test {

// What the service says about an invocation.
struct Facts {
  std::string request_id = "8f507cfc-a0c4-4b2e-9e2a-6c3e1a0b5d21";
  std::string invoked_function_arn = "arn:aws:lambda:us-east-1:000000000000:function:function";
  // The deadline; without one, `timeout` from now.
  std::optional<Context::Clock::time_point> deadline;
  Context::Clock::duration timeout = std::chrono::seconds(3);
  std::string trace_id =
      "Root=1-5759e988-bd862e3fe1be46a994272793;Parent=53995c3f42cd8ad8;Sampled=1";
  std::string client_context;  // the JSON the service passes on, or empty
  std::string cognito_identity_id;
  std::string cognito_identity_pool_id;
};

// What the runtime would send for one invocation.
struct Outcome {
  // The JSON result as posted; empty when the invocation failed, and for a streamed response.
  std::string payload;
  // The error document as posted ({"errorMessage":...,"errorType":...[,"stackTrace":...]}),
  // empty when the invocation succeeded; its type and message, and whether the runtime would
  // then end the process (an escaping exception).
  std::string error_document;
  std::string error_type;
  std::string error_message;
  bool should_exit = false;

  // A streaming handler's response: whether it was streamed, its content type, each piece as it
  // would leave, and, for a function URL's answer, its head and the body after it.
  bool streamed = false;
  std::string content_type;
  std::vector<std::string> pieces;
  std::optional<HttpResponseHead> http_head;
  std::string body;  // every piece's bytes, after the head when there is one

  bool ok() const { return error_document.empty(); }
  // The payload parsed; null when it is empty or not JSON.
  boost::json::value json() const;
};

// The JSON text of `event`, as a caller would send it.
std::string serialize_event(const boost::json::value& event);

// Runs `handler` (REQUIRES: not empty) on `event` with the invocation facts `facts`.
Outcome invoke_handler(const Handler& handler, std::string_view event, const Facts& facts = {});

template <class F>
Outcome invoke(F handler, std::string_view event, const Facts& facts = {}) {
  return invoke_handler(make_handler(std::move(handler)), event, facts);
}
template <class F>
Outcome invoke(F handler, const char* event, const Facts& facts = {}) {
  return invoke(std::move(handler), std::string_view(event), facts);
}
template <class F>
Outcome invoke(F handler, const boost::json::value& event, const Facts& facts = {}) {
  return invoke(std::move(handler), std::string_view(serialize_event(event)), facts);
}

// The context the runtime gives a handler, for one called directly: function_context() and
// value("x-amzn-trace-id") answer from the facts and deadline() is theirs. A client context
// that the runtime would refuse leaves function_context() null and error() saying why.
class InvocationContext {
 public:
  explicit InvocationContext(const Facts& facts = {});
  ~InvocationContext();
  InvocationContext(const InvocationContext&) = delete;
  InvocationContext& operator=(const InvocationContext&) = delete;

  const Context& context() const;
  operator const Context&() const { return context(); }
  // Why the client context was refused, or empty.
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace function_service::test
