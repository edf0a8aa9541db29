// The events of HTTP sources: API Gateway's HTTP APIs (payload format 2.0) and function URLs,
// which share that shape; API Gateway's REST APIs (the proxy integration, format 1.0); and
// Application Load Balancer targets. http.h reads all three as one request.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "function_service/events/json_view.h"

namespace function_service::events {

// ---- HTTP API, payload format 2.0; function URLs ----

struct HttpApiRequestHttp {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> protocol;
  std::optional<std::string_view> source_ip;
  std::optional<std::string_view> user_agent;
};

struct HttpApiRequestContext {
  std::optional<std::string_view> account_id;
  std::optional<std::string_view> api_id;
  std::optional<std::string_view> domain_name;
  std::optional<std::string_view> domain_prefix;
  std::string_view request_id;
  std::optional<std::string_view> route_key;
  std::optional<std::string_view> stage;
  std::optional<std::string_view> time;
  std::optional<std::int64_t> time_epoch;  // milliseconds since the epoch
  HttpApiRequestHttp http;
  JsonView authentication;
  JsonView authorizer;  // JWT claims, an IAM identity or a Lambda authorizer's context
};

struct HttpApiRequest {
  std::string_view version;  // "2.0"
  std::string_view route_key;
  std::string_view raw_path;
  std::optional<std::string_view> raw_query_string;
  TextList cookies;
  TextMap headers;  // names in lower case; repeated headers joined with commas
  TextMap query_string_parameters;
  TextMap path_parameters;
  TextMap stage_variables;
  HttpApiRequestContext request_context;
  std::optional<std::string_view> body;
  std::optional<bool> is_base64_encoded;
};

// A function URL's request is an HTTP API request with route key "$default".
using FunctionUrlRequest = HttpApiRequest;

// ---- REST API proxy integration, payload format 1.0 ----

struct ProxyRequestIdentity {
  std::optional<std::string_view> source_ip;
  std::optional<std::string_view> user_agent;
  std::optional<std::string_view> user;
  std::optional<std::string_view> user_arn;
  std::optional<std::string_view> caller;
  std::optional<std::string_view> account_id;
  std::optional<std::string_view> api_key;
  std::optional<std::string_view> cognito_identity_id;
  std::optional<std::string_view> cognito_identity_pool_id;
};

struct ProxyRequestContext {
  std::optional<std::string_view> account_id;
  std::optional<std::string_view> api_id;
  std::optional<std::string_view> resource_id;
  std::optional<std::string_view> resource_path;
  std::optional<std::string_view> http_method;
  std::optional<std::string_view> path;
  std::optional<std::string_view> protocol;
  std::optional<std::string_view> request_id;
  std::optional<std::string_view> request_time;
  std::optional<std::int64_t> request_time_epoch;
  std::optional<std::string_view> stage;
  std::optional<std::string_view> domain_name;
  std::optional<std::string_view> domain_prefix;
  std::optional<std::string_view> extended_request_id;
  std::optional<ProxyRequestIdentity> identity;
  JsonView authorizer;
};

struct ApiGatewayProxyRequest {
  std::optional<std::string_view> resource;
  std::string_view path;
  std::string_view http_method;
  TextMap headers;
  TextListMap multi_value_headers;
  TextMap query_string_parameters;
  TextListMap multi_value_query_string_parameters;
  TextMap path_parameters;
  TextMap stage_variables;
  std::optional<ProxyRequestContext> request_context;
  std::optional<std::string_view> body;
  std::optional<bool> is_base64_encoded;
};

// ---- Application Load Balancer ----

struct AlbElb {
  std::string_view target_group_arn;
};

struct AlbRequestContext {
  AlbElb elb;
};

struct AlbRequest {
  AlbRequestContext request_context;
  std::string_view http_method;
  std::string_view path;
  TextMap query_string_parameters;  // values as the client sent them, still percent-encoded
  TextListMap multi_value_query_string_parameters;
  TextMap headers;
  TextListMap multi_value_headers;  // present instead of the two above with multi-value headers on
  std::optional<std::string_view> body;
  std::optional<bool> is_base64_encoded;
};

bool from_json(const boost::json::value& json, HttpApiRequest& out, std::string& error);
bool from_json(const boost::json::value& json, ApiGatewayProxyRequest& out, std::string& error);
bool from_json(const boost::json::value& json, AlbRequest& out, std::string& error);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const HttpApiRequest& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json,
                const ApiGatewayProxyRequest& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const AlbRequest& v);
inline HttpApiRequest tag_invoke(boost::json::value_to_tag<HttpApiRequest>,
                                 const boost::json::value& json) {
  return detail::convert_or_throw<HttpApiRequest>(json);
}
inline ApiGatewayProxyRequest tag_invoke(boost::json::value_to_tag<ApiGatewayProxyRequest>,
                                         const boost::json::value& json) {
  return detail::convert_or_throw<ApiGatewayProxyRequest>(json);
}
inline AlbRequest tag_invoke(boost::json::value_to_tag<AlbRequest>,
                             const boost::json::value& json) {
  return detail::convert_or_throw<AlbRequest>(json);
}

}  // namespace function_service::events
