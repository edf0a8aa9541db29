// The invocation records both transports carry, and invoke, which runs the handler for one
// invocation under its own context and turns whatever happens into an InvocationResponse.
// invoke never fails and never throws: every failure travels in InvocationResponse::error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

struct InvocationDeadline {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // may be negative or >= 1e9; carried into seconds when used
};

struct InvocationRequest {
  std::string_view payload;  // not owned: the transport keeps the bytes alive during invoke
  std::string request_id;
  std::string x_amzn_trace_id;
  InvocationDeadline deadline;
  std::string invoked_function_arn;
  std::string cognito_identity_id;
  std::string cognito_identity_pool_id;
  std::string client_context;  // JSON bytes, or empty
};

struct ErrorFrame {
  std::string path;
  std::int32_t line = 0;
  std::string label;
};

struct FunctionError {
  std::string message;
  std::string type;
  std::vector<ErrorFrame> stack_trace;
  bool should_exit = false;
};

struct InvocationResponse {
  std::string payload;  // the JSON result; empty when error is set
  std::unique_ptr<FunctionError> error;
  // The response went out through the sink as a stream, failed or not: nothing is left to
  // post (an error set too was sent with the stream's end; its ShouldExit still counts).
  bool streamed = false;
};

class ResponseSink;

// The instant named by a deadline, with nanos normalised.
Context::Clock::time_point deadline_instant(const InvocationDeadline& deadline);

// Whether invoke publishes the trace header as _X_AMZN_TRACE_ID. Invocations that overlap by
// design leave it alone: one process-wide variable cannot be each one's own, and the context
// carries the header either way.
enum class TraceVariable { kPublish, kLeave };

// A streaming handler's pieces go to `sink` as they are flushed; without one they are gathered
// into the payload. Log lines written on this thread meanwhile carry the request ID.
InvocationResponse invoke(const Context& base, const Handler& handler,
                          const InvocationRequest& request, ResponseSink* sink = nullptr,
                          TraceVariable trace_variable = TraceVariable::kPublish);

}  // namespace function_service
