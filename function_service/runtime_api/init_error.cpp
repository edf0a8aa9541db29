/*
 * Reports a failed set-up in a single POST, with no retry. The URL is checked and the error
 * document encoded before a client exists, so bad input fails without network traffic. Success
 * needs both a 202 status and a reply body that reads to its end; each other outcome returns a
 * Status naming the step that failed.
 */
#include "runtime_api/init_error.h"

#include <new>
#include <string>

#include "runtime_api/error_document.h"
#include "runtime_api/http/client.h"
#include "runtime_api/urls.h"

namespace function_service {
namespace {

Status report(std::string_view address, const FunctionError& error) {
  const std::string url = "http://" + std::string(address) + "/2018-06-01/runtime/init/error";
  if (Status s = check_url(url); !s.ok()) {
    return Status::error("failed to construct POST request to " + url + ": " + s.message());
  }
  std::string document;
  if (Status s = encode_error_document(error, document); !s.ok()) return s;
  // A header holds no control bytes; the document keeps the type as it is.
  std::string type;
  for (char c : error.type) {
    // The cast keeps bytes from 0x80 up, which a signed char would make negative and drop. A type
    // "a\r\nb" goes out as "ab".
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) type += c;
  }
  const HttpHeader headers[] = {{"Lambda-Runtime-Function-Error-Type", type}};
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.content_type = "application/json";
  request.body = document;
  request.has_body = true;
  request.headers = headers;
  // The two literals are joined at compile time, so the macro must expand to a string literal.
  HttpClient client("function-service-cpp/" FS_COMPILER_VERSION);
  HttpReply reply;
  if (Status s = client.send(request, reply); !s.ok()) {
    return Status::error("failed to POST to " + url + ": " + s.message());
  }
  if (reply.status() != 202) {
    return Status::error("failed to POST to " + url +
                         ": got unexpected status code: " + std::to_string(reply.status()));
  }
  // The content is unused, but a failed read still fails the report, even after a 202.
  if (Status s = reply.discard_body(); !s.ok()) {
    return Status::error("something went wrong reading the POST response from " + url + ": " +
                         s.message());
  }
  return Status();
}

}  // namespace

Status report_api_init_error(std::string_view address, const FunctionError& error) {
  try {
    return report(address, error);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::kExhausted, "out of memory");
  }
}

}  // namespace function_service
