#include "runtime_api/transport.h"

#include <new>
#include <string>

#include "base/base64.h"
#include "base/one_line.h"
#include "core/invocation.h"
#include "core/response_stream.h"
#include "core/shutdown.h"
#include "function_service/function_info.h"
#include "function_service/log.h"
#include "runtime_api/error_document.h"
#include "runtime_api/http/client.h"
#include "runtime_api/poll_reply.h"
#include "runtime_api/urls.h"
#include "runtime_api/workers.h"

namespace function_service {
namespace {

// This runtime's own product name; the toolchain version follows the "/".
constexpr std::string_view kUserAgentProduct = "function-service-cpp/";
constexpr std::string_view kContentType = "application/json";
constexpr std::string_view kOutOfMemory = "out of memory";
constexpr std::string_view kResultFailed =
    "unexpected error occurred when sending the function functionResponse to the API: ";

// A streamed response's head fields, and the trailers that carry an error after its start.
constexpr std::string_view kErrorTypeField = "Lambda-Runtime-Function-Error-Type";
constexpr std::string_view kErrorBodyField = "Lambda-Runtime-Function-Error-Body";
constexpr HttpHeader kStreamHeaders[] = {
    {"Lambda-Runtime-Function-Response-Mode", "streaming"},
    {"Trailer", "Lambda-Runtime-Function-Error-Type, Lambda-Runtime-Function-Error-Body"},
};

// What one poll received. Views into the client's last reply (its headers) and the receive
// buffer (the payload): valid until the next exchange, which is the report's post.
struct Invocation {
  InvokeHeaders headers;  // request_id as the reply gave it: the report URL uses this one
  std::string_view payload;
};

Status out_of_memory() {
  return Status::error(StatusCode::kExhausted, std::string(kOutOfMemory));  // fits inline
}

// Runs `step`, which returns a Status; memory running out inside it becomes its failure.
template <class Step>
Status guarded(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Status panic() {
  return Status::error("calling the handler function resulted in a panic, the process should exit");
}

// `context` + the inner message, keeping the inner code.
Status wrapped(std::string_view context, const Status& inner) {
  return Status::error(inner.code(), std::string(context) + inner.message());
}

}  // namespace

// Every buffer lives here and is assigned into, so the steady loop allocates nothing per
// invocation beyond what invoke itself does.
struct ApiTransport::State {
  State(const Context& base_context, std::string_view address, const Handler& h, TraceVariable t)
      : base(base_context),
        handler(h),
        trace_variable(t),
        client(std::string(kUserAgentProduct) + FS_COMPILER_VERSION),
        urls(address) {}

  // A streaming handler's response, posted to .../<id>/response in chunks as it is flushed.
  // The first failure is kept; the report stops the loop with it.
  struct StreamPost final : ResponseSink {
    StreamPost(State& s, std::string_view id) : state(s), request_id(id) {}
    Status begin(std::string_view content_type) override;
    Status send(std::string_view bytes) override;
    Status end(const FunctionError* error) override;
    Status failed(Status s, bool no_reply = true) {
      if (status.ok()) status = std::move(s);
      if (no_reply) state.lost = true;
      return status;
    }
    State& state;
    std::string_view request_id;  // the poll reply's, valid until the stream's first send
    Status status;
  };

  Status cycle(InvocationGate* gate);
  Status poll(Invocation* received);
  Status report(std::string_view request_id, const InvocationResponse& response,
                const StreamPost& stream);
  Status end_post();
  Status post(std::string_view request_id, std::string_view suffix, std::string_view body);
  void close_reply(std::string_view url);

  const Context& base;
  const Handler& handler;
  const TraceVariable trace_variable;
  bool lost = false;  // the last failure was an exchange without a reply
  HttpClient client;
  HttpReply reply;
  const ApiUrls urls;
  std::string receive_buffer;  // the pending invocation's payload
  std::string owned_payload;   // a payload replaced by the Cognito-identity document
  InvocationRequest request;   // refilled by each conversion
  std::string post_url_text;
  std::string post_url_wire;
  std::string error_json;
  std::string error_type_field;
  std::string error_body_field;
};

Status ApiTransport::State::cycle(InvocationGate* gate) {
  if (shutdown_requested()) wait_for_shutdown();
  lost = false;
  Invocation received;
  Status s = poll(&received);
  if (!s.ok()) return s;
  if (gate != nullptr && !gate->admit()) return Status();
  s = guarded(
      [&] { return convert_invoke(received.headers, received.payload, owned_payload, request); });
  if (!s.ok()) return wrapped("unexpected error occurred when parsing the invoke: ", s);
  // Shutdown waits for its report.
  const RunningInvocation running(received.headers.request_id, deadline_instant(request.deadline));
  InvocationResponse response;
  StreamPost stream(*this, received.headers.request_id);
  // invoke catches the handler's abnormal end; only its own bookkeeping can run out of memory.
  s = guarded([&] {
    response = invoke(base, handler, request, &stream, trace_variable);
    return Status();
  });
  if (!s.ok()) return wrapped("unexpected error occurred when invoking the function: ", s);
  if (gate != nullptr && response.error != nullptr && response.error->should_exit) {
    gate->ending(panic());
  }
  return report(received.headers.request_id, response, stream);
}

Status ApiTransport::State::poll(Invocation* received) {
  if (!urls.valid.ok()) {
    return Status::error("failed to construct GET request to " + urls.poll + ": " +
                         urls.valid.message());
  }
  HttpRequest get;
  get.method = "GET";
  get.url = urls.poll;
  Status s = guarded([&] { return client.send(get, reply); });
  if (!s.ok()) {
    lost = true;
    return wrapped("failed to get the next invoke: ", s);
  }
  if (reply.status() != 200) {
    int status = reply.status();
    close_reply(urls.poll);
    return Status::error("failed to GET " + urls.poll +
                         ": got unexpected status code: " + std::to_string(status));
  }
  s = guarded([&] { return reply.read_body(receive_buffer); });
  if (!s.ok()) {
    close_reply(urls.poll);
    return wrapped("failed to read the invoke payload: ", s);
  }
  received->headers = {
      reply.header(kRequestIdHeader),     reply.header(kDeadlineHeader),
      reply.header(kFunctionArnHeader),   reply.header(kTraceIdHeader),
      reply.header(kClientContextHeader), reply.header(kCognitoIdentityHeader),
  };
  received->payload = receive_buffer;
  close_reply(urls.poll);  // the headers stay readable until the next send
  return Status();
}

Status ApiTransport::State::report(std::string_view request_id, const InvocationResponse& response,
                                   const StreamPost& stream) {
  // A stream that failed on its way may have ended the exchange the poll's headers lived in.
  if (!stream.status.ok()) return wrapped(kResultFailed, stream.status);
  if (response.streamed) {
    if (response.error != nullptr && response.error->should_exit) {
      return panic();
    }
    return Status();
  }
  if (response.error != nullptr) {
    Status s = encode_error_document(*response.error, error_json);
    if (s.ok()) s = post(request_id, "/error", error_json);
    if (!s.ok()) {
      return wrapped("unexpected error occurred when sending the function error to the API: ", s);
    }
    if (response.error->should_exit) {
      return panic();
    }
    return Status();
  }
  Status s = post(request_id, "/response", response.payload);
  if (!s.ok()) {
    return wrapped(kResultFailed, s);
  }
  return Status();
}

// The URL is built here once; the prefix was checked at start, so nothing parses it again
// before the client does.
Status ApiTransport::State::post(std::string_view request_id, std::string_view suffix,
                                 std::string_view body) {
  Status s = guarded([&] {
    return build_report_url(urls.base, request_id, suffix, post_url_text, post_url_wire);
  });
  if (!s.ok()) {
    return wrapped("failed to construct POST request to " + post_url_text + ": ", s);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = post_url_wire;
  request.content_type = kContentType;
  request.body = body;
  request.has_body = true;
  s = guarded([&] { return client.send(request, reply); });
  if (!s.ok()) {
    lost = true;
    return wrapped("failed to POST to " + post_url_text + ": ", s);
  }
  return end_post();
}

// The reply to a post: 202, its body read and dropped.
Status ApiTransport::State::end_post() {
  Status s;
  if (reply.status() != 202) {
    int status = reply.status();
    close_reply(post_url_text);
    return Status::error("failed to POST to " + post_url_text +
                         ": got unexpected status code: " + std::to_string(status));
  }
  s = guarded([&] { return reply.discard_body(); });
  if (!s.ok()) {
    close_reply(post_url_text);
    return wrapped("something went wrong reading the POST response from " + post_url_text + ": ",
                   s);
  }
  close_reply(post_url_text);
  return Status();
}

Status ApiTransport::State::StreamPost::begin(std::string_view content_type) {
  Status s = guarded([&] {
    return build_report_url(state.urls.base, request_id, "/response", state.post_url_text,
                            state.post_url_wire);
  });
  if (!s.ok()) {
    return failed(wrapped("failed to construct POST request to " + state.post_url_text + ": ", s),
                  false);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = state.post_url_wire;
  request.content_type = content_type;
  request.headers = kStreamHeaders;
  s = state.client.open_chunked(request);
  if (!s.ok()) return failed(wrapped("failed to POST to " + state.post_url_text + ": ", s));
  return Status();
}

Status ApiTransport::State::StreamPost::send(std::string_view bytes) {
  Status s = state.client.send_chunk(bytes);
  if (s.ok()) return Status();
  s = failed(wrapped("failed to POST to " + state.post_url_text + ": ", s));
  // The service's own failure: it asks the runtime to exit promptly, not once the handler is done.
  if (state.client.early_status() >= 500) fatal(wrapped(kResultFailed, s).message());
  return s;
}

Status ApiTransport::State::StreamPost::end(const FunctionError* error) {
  HttpHeader trailers[2];
  std::size_t count = 0;
  if (error != nullptr) {
    Status s = guarded([&] {
      Status encoded = encode_error_document(*error, state.error_json);
      if (!encoded.ok()) return encoded;
      // A header holds no control bytes; the document keeps the type as it is.
      state.error_type_field.clear();
      for (char c : std::string_view(error->type)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) state.error_type_field += c;
      }
      state.error_body_field.clear();
      base64_encode(state.error_json, state.error_body_field);
      return Status();
    });
    if (!s.ok()) {
      return failed(wrapped("failed to POST to " + state.post_url_text + ": ", s), false);
    }
    trailers[count++] = {kErrorTypeField, state.error_type_field};
    trailers[count++] = {kErrorBodyField, state.error_body_field};
  }
  Status s = state.client.finish_chunked(std::span<const HttpHeader>(trailers, count), state.reply);
  if (!s.ok()) return failed(wrapped("failed to POST to " + state.post_url_text + ": ", s));
  s = state.end_post();
  if (!s.ok()) return failed(std::move(s), false);
  return Status();
}

// A failed close costs at most that connection; the exchange's outcome stands.
void ApiTransport::State::close_reply(std::string_view url) {
  Status s = guarded([&] { return reply.close(); });
  if (s.ok()) return;
  try {
    log_line(one_line("runtime API client failed to close " + std::string(url) +
                      " response body: " + s.message()));
  } catch (const std::bad_alloc&) {
    // Not even the line fits; the exchange's outcome still stands.
  }
}

ApiTransport::ApiTransport(const Context& base, std::string_view address, const Handler& handler,
                           TraceVariable trace_variable)
    : state_(std::make_unique<State>(base, address, handler, trace_variable)) {}

ApiTransport::~ApiTransport() = default;

Status ApiTransport::cycle(InvocationGate* gate) noexcept {
  // A message that cannot be built leaves the bare reason, which needs no memory of its own.
  return guarded([&] { return state_->cycle(gate); });
}

bool ApiTransport::connection_lost() const {
  return state_->lost;
}

Status start_api_transport(const Context& base, std::string_view address, const Handler& handler) {
  const int workers = function_info().max_concurrency;
  if (workers > 1) {
    try {
      return ApiWorkers(base, address, handler, workers).run();
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
  }
  try {
    ApiTransport transport(base, address, handler);
    for (;;) {
      Status s = transport.cycle();
      if (!s.ok()) return s;
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();  // the client could not even be made
  }
}

}  // namespace function_service
