// One HTTP request view over the events of every HTTP source (HTTP API 2.0 and function URLs,
// REST API 1.0, Application Load Balancer), and a response builder that writes the answer in
// the shape its source expects:
//
//   Result handle(const events::HttpRequest& request) {
//     if (request.method() != "GET") return request.respond(405).text("GET only\n");
//     return request.respond(200).json({{"id", request.query("id").value_or("")}});
//   }
//
// The request's views point into the event, as for every event type (json_view.h); a body sent
// base64-encoded is decoded once, when the request is read.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "function_service/events/http_events.h"
#include "function_service/events/json_view.h"
#include "function_service/response_writer.h"

namespace function_service::events {

enum class HttpSource {
  kHttpApi,       // HTTP API payload 2.0, function URLs
  kRestApi,       // REST API proxy integration (and HTTP API payload 1.0)
  kLoadBalancer,  // Application Load Balancer
};

class HttpResponse;

class HttpRequest {
 public:
  HttpRequest() = default;
  explicit HttpRequest(HttpApiRequest request);
  explicit HttpRequest(ApiGatewayProxyRequest request);
  // `multi_value_headers` as the target group has them: the response must match.
  explicit HttpRequest(AlbRequest request);

  HttpSource source() const { return source_; }
  std::string_view method() const { return method_; }
  // The path as requested, before any decoding.
  std::string_view path() const { return path_; }
  // The first value of the header `name`, matched regardless of case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of the header `name`, as the source delivered them (an HTTP API joins repeated
  // headers with commas into one).
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The first value of the query parameter `name`, percent-decoded.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;
  std::optional<std::string_view> path_parameter(std::string_view name) const;
  // The request's cookies, each "name=value".
  std::vector<std::string_view> cookies() const;
  std::optional<std::string_view> cookie(std::string_view name) const;
  // The body's bytes, decoded from base64 when the source sent it so.
  std::string_view body() const { return decoded_ ? std::string_view(*decoded_) : body_; }
  bool body_was_base64() const { return decoded_.has_value(); }

  // A response of `status` in this source's shape.
  HttpResponse respond(int status = 200) const;

  // The event this view reads.
  const std::variant<HttpApiRequest, ApiGatewayProxyRequest, AlbRequest>& event() const {
    return event_;
  }

 private:
  friend bool from_json(const boost::json::value& json, HttpRequest& out, std::string& error);
  bool decode_body(std::optional<std::string_view> body, std::optional<bool> base64,
                   std::string& error);

  std::variant<HttpApiRequest, ApiGatewayProxyRequest, AlbRequest> event_;
  HttpSource source_ = HttpSource::kHttpApi;
  bool multi_value_ = false;  // the load balancer sends multi-value headers
  std::string_view method_;
  std::string_view path_;
  std::string_view body_;
  std::optional<std::string> decoded_;
};

class HttpResponse {
 public:
  HttpResponse() = default;
  explicit HttpResponse(int status, HttpSource source = HttpSource::kHttpApi)
      : source_(source), status_(status) {}

  HttpResponse& status(int code) {
    status_ = code;
    return *this;
  }
  HttpResponse& header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // One Set-Cookie value: "id=7; Path=/; HttpOnly".
  HttpResponse& cookie(std::string set_cookie) {
    cookies_.push_back(std::move(set_cookie));
    return *this;
  }
  // A text body, with its content type unless one was set.
  HttpResponse& text(std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  HttpResponse& json(const boost::json::value& body);
  // A body of any bytes: sent base64-encoded, which the source decodes for the client.
  HttpResponse& bytes(std::string body, std::string_view content_type = "application/octet-stream");
  // Answer a load balancer whose target group has multi-value headers on.
  HttpResponse& multi_value_headers(bool on) {
    multi_value_ = on;
    return *this;
  }

  HttpSource source() const { return source_; }
  int status_code() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::vector<std::string>& cookies() const { return cookies_; }
  const std::string& body() const { return body_; }
  bool binary() const { return binary_; }

  // The JSON answer for the source (statusCode, headers, cookies or multiValueHeaders, body,
  // isBase64Encoded; statusDescription for a load balancer).
  boost::json::value to_json() const;
  // Streams the answer to a function URL: the head through write_http_head, then the body's
  // bytes as they are. False when the writer refused either.
  bool write_to(ResponseWriter& writer) const;

 private:
  bool has_header(std::string_view name) const;

  HttpSource source_ = HttpSource::kHttpApi;
  bool multi_value_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> cookies_;
  std::string body_;
  bool binary_ = false;
};

// Reads any HTTP source's event: payload 2.0 by its "version", a load balancer's by
// requestContext.elb, anything else as a REST API's.
bool from_json(const boost::json::value& json, HttpRequest& out, std::string& error);
inline HttpRequest tag_invoke(boost::json::value_to_tag<HttpRequest>,
                              const boost::json::value& json) {
  return detail::convert_or_throw<HttpRequest>(json);
}
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& json,
                       const HttpResponse& response) {
  json = response.to_json();
}

}  // namespace function_service::events
