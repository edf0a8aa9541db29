#include "core/invocation.h"

#include <chrono>
#include <type_traits>

#include "core/client_context.h"
#include "core/context_access.h"
#include "core/function_error.h"
#include "core/json_writer.h"
#include "core/log_format.h"
#include "core/response_stream.h"
#include "core/stack_trace.h"
#include "core/trace_env.h"
#include "core/type_name.h"

namespace function_service {
namespace {

constexpr std::string_view kTraceKey = "x-amzn-trace-id";

// Everything between forming the context and cancelling it; the caller owns both and the catch.
void invoke_in_context(Context& ctx, const Handler& handler, const InvocationRequest& request,
                       TraceVariableScope* trace, ResponseStream& stream,
                       InvocationResponse& response) {
  FunctionContext function_context;
  function_context.request_id = request.request_id;
  function_context.invoked_function_arn = request.invoked_function_arn;
  function_context.identity.identity_id = request.cognito_identity_id;
  function_context.identity.identity_pool_id = request.cognito_identity_pool_id;
  if (!request.client_context.empty()) {
    ClientContextFault fault =
        decode_client_context(request.client_context, function_context.client_context);
    if (!fault.ok()) {
      response.error = function_error(std::move(fault.message), std::string(fault.type));
      return;
    }
  }
  detail::InvocationSlots slots;
  slots.function_context = &function_context;
  slots.key = kTraceKey;
  slots.value = request.x_amzn_trace_id;
  slots.response = &stream;
  ContextAccess::attach(ctx, &slots);
  // A value the environment cannot hold changes nothing; the invocation goes on regardless.
  if (trace != nullptr) trace->set(request.x_amzn_trace_id);

  Result result;
  {
    RecordThrowSites record;
    result = handler(ctx, request.payload);
  }

  if (stream.opened()) {
    if (result.has_value()) {
      std::string json;
      Status encoded = append_json_value(json, result.value());
      if (!encoded.ok()) {
        stream.fail(encoded.message(), kUnsupportedValueError);
      } else {
        stream.write(json);
      }
    }
    if (result.is_error()) stream.fail(result.error().message, result.error().type);
    if (const FunctionError* failure = stream.failure()) {
      response.error = function_error(failure->message, failure->type);
    }
    response.streamed = stream.finish(response.error.get(), response);
    // What is gathered can outgrow its bound at the very end.
    if (const FunctionError* failure = stream.failure(); failure != nullptr && !response.error) {
      response.payload.clear();
      response.error = function_error(failure->message, failure->type);
    }
    return;
  }

  if (result.is_error()) {
    response.error = function_error(result.error().message, bare_type_name(result.error().type));
    return;
  }
  if (!result.has_value()) {
    response.payload = "null";
    return;
  }
  Status encoded = append_json_value(response.payload, result.value());
  if (!encoded.ok()) {
    response.payload.clear();
    response.error = function_error(encoded.message(), std::string(kUnsupportedValueError));
  }
}

}  // namespace

Context::Clock::time_point deadline_instant(const InvocationDeadline& deadline) {
  using Duration = Context::Clock::duration;
  static_assert(std::is_same_v<Duration::period, std::nano>);
  // 128 bits hold any pair; instants beyond the clock's range saturate rather than wrap.
  const __int128 total = static_cast<__int128>(deadline.seconds) * 1'000'000'000 + deadline.nanos;
  const __int128 lo = Duration::min().count();
  const __int128 hi = Duration::max().count();
  const __int128 clamped = total < lo ? lo : total > hi ? hi : total;
  return Context::Clock::time_point(Duration(static_cast<Duration::rep>(clamped)));
}

InvocationResponse invoke(const Context& base, const Handler& handler,
                          const InvocationRequest& request, ResponseSink* sink,
                          TraceVariable trace_variable) {
  InvocationResponse response;
  RequestIdScope request_id(request.request_id);
  // Outlives all that may still point into the variable's value: the handler's result and
  // whatever an abnormal end carries out of it, such as a thrown C string.
  TraceVariableScope trace;
  Context ctx(base, deadline_instant(request.deadline));
  ResponseStream stream(sink);
  forget_last_throw();  // a throw from before this invocation is not its failure
  try {
    invoke_in_context(ctx, handler, request,
                      trace_variable == TraceVariable::kPublish ? &trace : nullptr, stream,
                      response);
  } catch (...) {
    ctx.cancel();
    response.payload.clear();
    response.error = escaped_exception_error();
  }
  ctx.cancel();
  if (response.error != nullptr && response.error->should_exit) log_abnormal_end(*response.error);
  // A stream that had begun ends with the abnormal end's report.
  if (response.error != nullptr && response.error->should_exit && stream.opened()) {
    response.streamed = stream.finish(response.error.get(), response);
  }
  return response;
}

}  // namespace function_service
