// A function URL's HTTP exchange as the service maps it onto an invocation: the request becomes
// the payload 2.0 event, the function's answer becomes the HTTP response. Used by local_invoke's
// --serve; everything the function answers is checked before it reaches the HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace function_service::tools {

struct UrlRequest {
  std::string method;
  std::string target;  // the path and query after the URL's prefix: "/orders?id=7"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string source_ip;
  std::string request_id;
  std::string url_id;  // the URL's first label, which names the function
  std::string region;
  std::string account_id;
  std::chrono::system_clock::time_point time;
};

// The invocation's event, JSON text: method, raw path and query, query parameters (decoded,
// repeated ones joined with commas), headers (names in lower case, repeated ones joined), the
// Cookie headers as "cookies", requestContext.http, and the body, base64-encoded unless its
// content type is text.
std::string function_url_event(const UrlRequest& request);

struct UrlResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> cookies;  // Set-Cookie values
  std::string body;
};

// The response for a function's whole result (its JSON bytes): an object with "statusCode"
// gives status, headers, cookies and body (decoded when "isBase64Encoded"); any other JSON is
// the body of a 200 application/json answer. Fails for an answer that cannot become a valid
// HTTP response (a status outside 200-599, a header that is no valid field, bad base64);
// headers that frame the message (Content-Length, Transfer-Encoding, Connection, ...) are
// dropped, the endpoint framing it.
Status url_response_from_result(std::string_view result, UrlResponse* out);

// The head of a streamed answer (the JSON before the eight NUL bytes), as for a whole result
// without its body.
Status url_response_from_head(std::string_view head, UrlResponse* out);

// The eight NUL bytes between a streamed answer's head and its body.
inline constexpr std::string_view kHeadSeparator("\0\0\0\0\0\0\0\0", 8);

}  // namespace function_service::tools
