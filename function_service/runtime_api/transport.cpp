#include "runtime_api/transport.h"

#include <string>

#include "core/invocation.h"
#include "function_service/log.h"
#include "runtime_api/http/client.h"
#include "runtime_api/invocation_request.h"
#include "runtime_api/urls.h"

namespace function_service {
namespace {

constexpr std::string_view kUserAgentProduct = "aws-lambda-cpp-runtime/";
constexpr std::string_view kApiPath = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kContentType = "application/json";

// One Runtime API client for the life of the process. Every buffer lives here and is assigned
// into, so the steady loop allocates nothing per invocation beyond what invoke itself does.
class ApiTransport {
 public:
  ApiTransport(const Context& base, std::string_view address, const Handler& handler)
      : base_(base),
        handler_(handler),
        client_(std::string(kUserAgentProduct) + FS_COMPILER_VERSION),
        base_url_("http://" + std::string(address) + std::string(kApiPath)),
        poll_url_(base_url_ + "next"),
        poll_url_ok_(check_url(poll_url_)) {}

  Status run();

 private:
  Status poll();
  Status report(const InvocationResponse& response);
  Status post(std::string_view suffix, std::string_view body);
  void close_reply(std::string_view url);

  const Context& base_;
  const Handler& handler_;
  HttpClient client_;
  HttpReply reply_;
  const std::string base_url_;
  const std::string poll_url_;
  const Status poll_url_ok_;
  std::string receive_buffer_;  // the pending invocation's payload
  std::string owned_payload_;   // a payload replaced by the Cognito-identity document
  std::string request_id_;      // as the poll reply gave it; the report URL uses this one
  InvocationRequest request_;
  std::string post_url_text_;
  std::string post_url_wire_;
  std::string error_json_;
};

Status ApiTransport::run() {
  for (;;) {
    Status s = poll();
    if (!s.ok()) return s;
    InvokeHeaders headers{
        request_id_,
        reply_.header(kDeadlineHeader),
        reply_.header(kFunctionArnHeader),
        reply_.header(kTraceIdHeader),
        reply_.header(kClientContextHeader),
        reply_.header(kCognitoIdentityHeader),
    };
    s = convert_invoke(headers, receive_buffer_, owned_payload_, request_);
    if (!s.ok()) {
      return Status::error("unexpected error occurred when parsing the invoke: " + s.message());
    }
    s = report(invoke(base_, handler_, request_));
    if (!s.ok()) return s;
  }
}

Status ApiTransport::poll() {
  if (!poll_url_ok_.ok()) {
    return Status::error("failed to construct GET request to " + poll_url_ + ": " +
                         poll_url_ok_.message());
  }
  HttpRequest request;
  request.method = "GET";
  request.url = poll_url_;
  Status s = client_.send(request, reply_);
  if (!s.ok()) return Status::error("failed to get the next invoke: " + s.message());
  if (reply_.status() != 200) {
    int status = reply_.status();
    close_reply(poll_url_);
    return Status::error("failed to GET " + poll_url_ +
                         ": got unexpected status code: " + std::to_string(status));
  }
  s = reply_.read_body(receive_buffer_);
  if (!s.ok()) {
    close_reply(poll_url_);
    return Status::error("failed to read the invoke payload: " + s.message());
  }
  request_id_.assign(reply_.header(kRequestIdHeader));
  // The reply's headers stay readable until the next send, so conversion may follow the close.
  close_reply(poll_url_);
  return Status();
}

Status ApiTransport::report(const InvocationResponse& response) {
  if (response.error != nullptr) {
    error_json_.clear();
    write_function_error_json(*response.error, error_json_);
    Status s = post("/error", error_json_);
    if (!s.ok()) {
      return Status::error(
          "unexpected error occurred when sending the function error to the API: " + s.message());
    }
    if (response.error->should_exit) {
      return Status::error(
          "calling the handler function resulted in a panic, the process should exit");
    }
    return Status();
  }
  Status s = post("/response", response.payload);
  if (!s.ok()) {
    return Status::error(
        "unexpected error occurred when sending the function functionResponse to the API: " +
        s.message());
  }
  return Status();
}

Status ApiTransport::post(std::string_view suffix, std::string_view body) {
  Status s = build_report_url(base_url_, request_id_, suffix, post_url_text_, post_url_wire_);
  if (!s.ok()) {
    return Status::error("failed to construct POST request to " + post_url_text_ + ": " +
                         s.message());
  }
  HttpRequest request;
  request.method = "POST";
  request.url = post_url_wire_;
  request.content_type = kContentType;
  request.body = body;
  request.has_body = true;
  s = client_.send(request, reply_);
  if (!s.ok()) return Status::error("failed to POST to " + post_url_text_ + ": " + s.message());
  if (reply_.status() != 202) {
    int status = reply_.status();
    close_reply(post_url_text_);
    return Status::error("failed to POST to " + post_url_text_ +
                         ": got unexpected status code: " + std::to_string(status));
  }
  s = reply_.discard_body();
  if (!s.ok()) {
    close_reply(post_url_text_);
    return Status::error("something went wrong reading the POST response from " + post_url_text_ +
                         ": " + s.message());
  }
  close_reply(post_url_text_);
  return Status();
}

// A failed close costs at most that connection; the exchange's outcome stands.
void ApiTransport::close_reply(std::string_view url) {
  Status s = reply_.close();
  if (!s.ok()) {
    log_line("runtime API client failed to close " + std::string(url) +
             " response body: " + s.message());
  }
}

}  // namespace

Status start_api_transport(const Context& base, std::string_view address, const Handler& handler) {
  ApiTransport transport(base, address, handler);
  return transport.run();
}

}  // namespace function_service
