/*
 * Maps the three HTTP event shapes between JSON and their structs. Each FIELDS block pairs JSON
 * member names with struct members, req marking those a document must have and opt those it may
 * lack. Nested objects have blocks of their own, so a request's list reaches its context's list,
 * and that one the objects inside it. The public from_json and tag_invoke overloads at the end
 * only pick the event type and hand over to the shared decode_event and encode_event.
 */
#include "function_service/events/http_events.h"

#include "fields.h"

namespace function_service::events {
namespace detail {

FIELDS(HttpApiRequestHttp) {
  v.req("method", m.method);
  v.req("path", m.path);
  v.opt("protocol", m.protocol);
  v.opt("sourceIp", m.source_ip);
  v.opt("userAgent", m.user_agent);
}

// `authentication` and `authorizer` are JsonViews: their content stays as JSON, with no field list
// to check it.
FIELDS(HttpApiRequestContext) {
  v.opt("accountId", m.account_id);
  v.opt("apiId", m.api_id);
  v.opt("authentication", m.authentication);
  v.opt("authorizer", m.authorizer);
  v.opt("domainName", m.domain_name);
  v.opt("domainPrefix", m.domain_prefix);
  // Required at both levels: a context whose http object has a path but no method fails the whole
  // request.
  v.req("http", m.http);
  v.req("requestId", m.request_id);
  v.opt("routeKey", m.route_key);
  v.opt("stage", m.stage);
  v.opt("time", m.time);
  v.opt("timeEpoch", m.time_epoch);
}

// A format 1.0 event such as {"version": "1.0", "path": "/a", "httpMethod": "GET"} fails here
// because it has no routeKey or rawPath; the text of `version` itself is not compared.
FIELDS(HttpApiRequest) {
  v.req("version", m.version);
  v.req("routeKey", m.route_key);
  v.req("rawPath", m.raw_path);
  v.opt("rawQueryString", m.raw_query_string);
  v.opt("cookies", m.cookies);
  v.opt("headers", m.headers);
  v.opt("queryStringParameters", m.query_string_parameters);
  v.req("requestContext", m.request_context);
  v.opt("body", m.body);
  v.opt("pathParameters", m.path_parameters);
  v.opt("isBase64Encoded", m.is_base64_encoded);
  v.opt("stageVariables", m.stage_variables);
}

FIELDS(ProxyRequestIdentity) {
  v.opt("sourceIp", m.source_ip);
  v.opt("userAgent", m.user_agent);
  v.opt("user", m.user);
  v.opt("userArn", m.user_arn);
  v.opt("caller", m.caller);
  v.opt("accountId", m.account_id);
  v.opt("apiKey", m.api_key);
  v.opt("cognitoIdentityId", m.cognito_identity_id);
  v.opt("cognitoIdentityPoolId", m.cognito_identity_pool_id);
}

// Every member is optional, so even {} decodes as a context.
FIELDS(ProxyRequestContext) {
  v.opt("accountId", m.account_id);
  v.opt("apiId", m.api_id);
  v.opt("resourceId", m.resource_id);
  v.opt("resourcePath", m.resource_path);
  v.opt("httpMethod", m.http_method);
  v.opt("path", m.path);
  v.opt("protocol", m.protocol);
  v.opt("requestId", m.request_id);
  v.opt("requestTime", m.request_time);
  v.opt("requestTimeEpoch", m.request_time_epoch);
  v.opt("stage", m.stage);
  v.opt("domainName", m.domain_name);
  v.opt("domainPrefix", m.domain_prefix);
  v.opt("extendedRequestId", m.extended_request_id);
  v.opt("identity", m.identity);
  v.opt("authorizer", m.authorizer);
}

// With just two required members and unknown ones ignored, a load balancer's event fits this list
// too. Code that tells sources apart must therefore look for requestContext.elb before it tries
// this type.
FIELDS(ApiGatewayProxyRequest) {
  v.opt("resource", m.resource);
  v.req("path", m.path);
  v.req("httpMethod", m.http_method);
  v.opt("headers", m.headers);
  v.opt("multiValueHeaders", m.multi_value_headers);
  v.opt("queryStringParameters", m.query_string_parameters);
  v.opt("multiValueQueryStringParameters", m.multi_value_query_string_parameters);
  v.opt("pathParameters", m.path_parameters);
  v.opt("stageVariables", m.stage_variables);
  v.opt("requestContext", m.request_context);
  v.opt("body", m.body);
  v.opt("isBase64Encoded", m.is_base64_encoded);
}

FIELDS(AlbElb) {
  v.req("targetGroupArn", m.target_group_arn);
}

FIELDS(AlbRequestContext) {
  v.req("elb", m.elb);
}

// Both the single and the multi-value maps are optional, since the target group's setting decides
// which pair arrives.
FIELDS(AlbRequest) {
  v.req("requestContext", m.request_context);
  v.req("httpMethod", m.http_method);
  v.req("path", m.path);
  v.opt("queryStringParameters", m.query_string_parameters);
  v.opt("multiValueQueryStringParameters", m.multi_value_query_string_parameters);
  v.opt("headers", m.headers);
  v.opt("multiValueHeaders", m.multi_value_headers);
  v.opt("body", m.body);
  v.opt("isBase64Encoded", m.is_base64_encoded);
}

}  // namespace detail

// The views in `out` point into `json`, which must outlive it. The last argument words the
// expected kind of event for the error message.
bool from_json(const boost::json::value& json, HttpApiRequest& out, std::string& error) {
  return detail::decode_event(json, out, error, "an HTTP API request");
}
bool from_json(const boost::json::value& json, ApiGatewayProxyRequest& out, std::string& error) {
  return detail::decode_event(json, out, error, "an API Gateway proxy request");
}
bool from_json(const boost::json::value& json, AlbRequest& out, std::string& error) {
  return detail::decode_event(json, out, error, "a load balancer request");
}
// Boost.JSON finds these overloads by argument-dependent lookup when value_from is given an event,
// so they must stay in the event types' namespace.
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const HttpApiRequest& v) {
  detail::encode_event(json, v);
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json,
                const ApiGatewayProxyRequest& v) {
  detail::encode_event(json, v);
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const AlbRequest& v) {
  detail::encode_event(json, v);
}

}  // namespace function_service::events
