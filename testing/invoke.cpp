/*
 * Runs a handler in-process for one invocation and collects what came out. invoke_handler turns
 * the facts into a request, calls the core invoke with a sink that records streamed bytes, then
 * fills the Outcome with the result or error document and splits an HTTP head off the streamed
 * body. InvocationContext is the separate path for handlers called directly: it attaches the same
 * facts to a context and runs nothing.
 */
#include "function_service/testing/invoke.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>

#include "core/client_context.h"
#include "core/context_access.h"
#include "core/invocation.h"
#include "core/response_stream.h"
#include "runtime_api/error_document.h"

namespace function_service::test {
namespace {

// The bytes between a function URL answer's JSON head and its body.
constexpr std::string_view kHeadSeparator("\0\0\0\0\0\0\0\0", 8);

// Writes straight into the caller's Outcome, which must outlive the sink. Each send is kept twice:
// pieces preserves the boundaries, while body joins the bytes and may later lose its head.
class CapturingSink : public ResponseSink {
 public:
  explicit CapturingSink(Outcome& out) : out_(out) {}
  Status begin(std::string_view content_type) override {
    out_.streamed = true;
    out_.content_type = content_type;
    return Status();
  }
  Status send(std::string_view bytes) override {
    out_.pieces.emplace_back(bytes);
    out_.body.append(bytes);
    return Status();
  }
  // The error is ignored here because invoke_handler takes it from the response.
  Status end(const FunctionError*) override { return Status(); }

 private:
  Outcome& out_;
};

// A function URL answer's head, split off the body as the service splits it.
void split_http_head(Outcome& out) {
  if (out.content_type != kHttpIntegrationType) return;
  // Searching the joined body finds a separator that was split between two sends. JSON text cannot
  // hold a raw NUL, so the first match ends the head: with {"statusCode":201} in front, at is 18
  // and 26 bytes are erased below.
  const std::size_t at = out.body.find(kHeadSeparator);
  if (at == std::string::npos) return;
  boost::system::error_code ec;
  boost::json::value head = boost::json::parse(std::string_view(out.body).substr(0, at), ec);
  const boost::json::object* fields = ec ? nullptr : head.if_object();
  // Like the returns above, this leaves http_head unset and the body whole, so a malformed head
  // stays visible to the test.
  if (fields == nullptr) return;
  HttpResponseHead parsed;
  // A code written as 200.0 parses as a double and is skipped, leaving the default status in
  // place.
  if (const boost::json::value* code = fields->if_contains("statusCode");
      code != nullptr && code->is_int64()) {
    parsed.status_code = static_cast<int>(code->as_int64());
  }
  if (const boost::json::value* headers = fields->if_contains("headers");
      headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->as_object()) {
      if (value.is_string()) parsed.headers.emplace_back(name, value.as_string());
    }
  }
  if (const boost::json::value* cookies = fields->if_contains("cookies");
      cookies != nullptr && cookies->is_array()) {
    for (const boost::json::value& cookie : cookies->as_array()) {
      if (cookie.is_string()) parsed.cookies.emplace_back(cookie.as_string());
    }
  }
  out.http_head = std::move(parsed);
  out.body.erase(0, at + kHeadSeparator.size());
}

InvocationDeadline deadline_of(const Facts& facts) {
  // An explicit deadline wins over timeout, which otherwise counts from this call.
  const Context::Clock::time_point at =
      facts.deadline ? *facts.deadline : Context::Clock::now() + facts.timeout;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Splits the count since the clock's epoch: 1'500'000'000 ns becomes 1 second and 500'000'000
  // nanoseconds.
  return InvocationDeadline{nanos / 1'000'000'000, nanos % 1'000'000'000};
}

}  // namespace

// A payload of "null" also gives a null value, so a test that must tell it from a parse failure
// has to look at payload.
boost::json::value Outcome::json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  return ec ? boost::json::value() : v;
}

std::string serialize_event(const boost::json::value& event) {
  return boost::json::serialize(event);
}

Outcome invoke_handler(const Handler& handler, std::string_view event, const Facts& facts) {
  InvocationRequest request;
  // The payload is a view of the caller's bytes, which must stay alive until the handler is done.
  request.payload = event;
  request.request_id = facts.request_id;
  request.x_amzn_trace_id = facts.trace_id;
  request.deadline = deadline_of(facts);
  request.invoked_function_arn = facts.invoked_function_arn;
  request.cognito_identity_id = facts.cognito_identity_id;
  request.cognito_identity_pool_id = facts.cognito_identity_pool_id;
  request.client_context = facts.client_context;

  static const Context base;
  Outcome out;
  CapturingSink sink(out);
  // The invoke templates of this namespace take at most three arguments, so this four-argument
  // call reaches the core function through argument-dependent lookup.
  InvocationResponse response = invoke(base, handler, request, &sink);
  if (!response.streamed) out.payload = std::move(response.payload);
  if (response.error != nullptr) {
    out.error_type = response.error->type;
    out.error_message = response.error->message;
    out.should_exit = response.error->should_exit;
    // Outcome::ok() tests only whether the document is empty, so a failed encoding still needs
    // some text here; error_type and error_message keep the handler's own error.
    if (!encode_error_document(*response.error, out.error_document).ok()) {
      out.error_document =
          R"({"errorMessage":"out of memory","errorType":"Runtime.SerializationError"})";
    }
  }
  split_http_head(out);
  return out;
}

// Member order matters: context is built from base, so base must be declared before it. The facts
// are copied because the caller's may be a temporary.
struct InvocationContext::State {
  explicit State(const Facts& facts)
      : facts(facts),
        context(base, facts.deadline ? *facts.deadline : Context::Clock::now() + facts.timeout) {}
  Facts facts;
  Context base;
  Context context;
  FunctionContext function_context;
  detail::InvocationSlots slots;
  std::string error;
};

InvocationContext::InvocationContext(const Facts& facts) : state_(std::make_unique<State>(facts)) {
  State& s = *state_;
  // From here on the State's copy is read, not the argument, so anything that refers to it lasts
  // as long as this object.
  s.function_context.request_id = s.facts.request_id;
  s.function_context.invoked_function_arn = s.facts.invoked_function_arn;
  s.function_context.identity.identity_id = s.facts.cognito_identity_id;
  s.function_context.identity.identity_pool_id = s.facts.cognito_identity_pool_id;
  s.slots.key = "x-amzn-trace-id";
  s.slots.value = s.facts.trace_id;
  if (!s.facts.client_context.empty()) {
    ClientContextFault fault =
        decode_client_context(s.facts.client_context, s.function_context.client_context);
    if (!fault.ok()) s.error = std::string(fault.type) + ": " + fault.message;
  }
  // After a refused client context only this slot stays unset; the trace ID is still attached.
  if (s.error.empty()) s.slots.function_context = &s.function_context;
  // The slots are passed by address, which stays fixed because State lives on the heap and the
  // class cannot be copied.
  ContextAccess::attach(s.context, &s.slots);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
InvocationContext::~InvocationContext() = default;

const Context& InvocationContext::context() const {
  return state_->context;
}

const std::string& InvocationContext::error() const {
  return state_->error;
}

}  // namespace function_service::test
