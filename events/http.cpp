/*
 * Gives three HTTP event shapes (HTTP API payload 2.0, REST API proxy and load balancer) one
 * request interface, and writes the response in the shape its source expects. from_json() picks
 * the shape, decodes it, moves it into an HttpRequest that keeps method, path and body at hand,
 * and then has decode_body() undo any base64. Look-ups go back to the held event, preferring
 * multi-value maps where the source has them. respond() passes the source and the multi-value flag
 * on to HttpResponse, and to_json() lays out headers and cookies by those two.
 */
#include "function_service/events/http.h"

#include <boost/json/serialize.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/form_decoding.h"

namespace function_service::events {
namespace {

// Copies the views, not the texts, so the result is valid only as long as the document behind the
// list.
std::vector<std::string_view> list_of(const TextList& list) {
  std::vector<std::string_view> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

// The "name=value" pairs of Cookie headers.
void split_cookies(std::string_view header, std::vector<std::string_view>& out) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    // Without a further ';' the substr takes the whole rest. "a=1; b=2;" gives "a=1" and "b=2":
    // blanks are trimmed and empty pieces dropped.
    const std::string_view pair = trim_blanks(header.substr(0, end));
    if (!pair.empty()) out.push_back(pair);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
}

// Empty for a status not listed, in which case the caller writes the bare number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

HttpRequest::HttpRequest(HttpApiRequest request)
    : event_(std::move(request)), source_(HttpSource::kHttpApi) {
  // Reads from event_, since request has been moved from by now.
  const auto& r = std::get<HttpApiRequest>(event_);
  method_ = r.request_context.http.method;
  path_ = r.raw_path;
  // An absent body and an empty one look the same from here on.
  body_ = r.body.value_or("");
}

HttpRequest::HttpRequest(ApiGatewayProxyRequest request)
    : event_(std::move(request)), source_(HttpSource::kRestApi) {
  const auto& r = std::get<ApiGatewayProxyRequest>(event_);
  method_ = r.http_method;
  path_ = r.path;
  body_ = r.body.value_or("");
}

HttpRequest::HttpRequest(AlbRequest request)
    : event_(std::move(request)), source_(HttpSource::kLoadBalancer) {
  const auto& r = std::get<AlbRequest>(event_);
  // Tests whether the member is present, not whether it has entries. A load balancer sends
  // multiValueHeaders only when its target group has multi-value headers enabled, and it then
  // expects the same form in the response, so respond() passes this flag on.
  multi_value_ = r.multi_value_headers.json() != nullptr;
  method_ = r.http_method;
  path_ = r.path;
  body_ = r.body.value_or("");
}

// Only the first of several values; header_values() gives them all.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  std::vector<std::string_view> values = header_values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::vector<std::string_view> HttpRequest::header_values(std::string_view name) const {
  const TextMap* single = nullptr;
  const TextListMap* multi = nullptr;
  if (const auto* r = std::get_if<HttpApiRequest>(&event_)) {
    single = &r->headers;
  } else if (const auto* r = std::get_if<ApiGatewayProxyRequest>(&event_)) {
    single = &r->headers;
    multi = &r->multi_value_headers;
  } else if (const auto* r = std::get_if<AlbRequest>(&event_)) {
    single = &r->headers;
    multi = &r->multi_value_headers;
  }
  // The multi-value map is asked first because the single one holds one value per name. A name
  // missing there still falls back to the single map.
  if (multi != nullptr && !multi->empty()) {
    TextList values = multi->find_ignoring_case(name);
    if (!values.empty()) return list_of(values);
  }
  if (std::optional<std::string_view> v = single->find_ignoring_case(name)) return {*v};
  return {};
}

// Returns owned strings, unlike header_values(), because decoding can produce text that is nowhere
// in the event.
std::vector<std::string> HttpRequest::query_values(std::string_view name) const {
  std::vector<std::string> out;
  auto take = [&](const TextMap& single, const TextListMap& multi, bool encoded) {
    auto add = [&](std::string_view v) {
      out.push_back(encoded ? form_decoded(v) : std::string(v));
    };
    if (!multi.empty()) {
      TextList values = multi.find(name);
      for (std::size_t i = 0; i < values.size(); ++i) add(values[i]);
      // Stops here so that a value present in both maps is not added twice.
      if (!out.empty()) return;
    }
    if (std::optional<std::string_view> v = single.find(name)) add(*v);
  };
  if (const auto* r = std::get_if<HttpApiRequest>(&event_)) {
    // Payload 2.0 has no multi-value map and joins repeats with commas, so a=1&a=2 comes back as
    // the single value "1,2".
    take(r->query_string_parameters, TextListMap(), false);
  } else if (const auto* r = std::get_if<ApiGatewayProxyRequest>(&event_)) {
    take(r->query_string_parameters, r->multi_value_query_string_parameters, false);
  } else if (const auto* r = std::get_if<AlbRequest>(&event_)) {
    // A load balancer passes the query on as the client encoded it, names included.
    auto match = [&](std::string_view key) { return form_decoded(key) == name; };
    if (!r->multi_value_query_string_parameters.empty()) {
      // Visits every key instead of looking one up, because different encoded spellings can decode
      // to the same name: "a%62" and "ab" both add their values to "ab".
      r->multi_value_query_string_parameters.for_each([&](std::string_view key, TextList values) {
        if (!match(key)) return;
        for (std::size_t i = 0; i < values.size(); ++i) out.push_back(form_decoded(values[i]));
      });
    } else {
      r->query_string_parameters.for_each([&](std::string_view key, std::string_view value) {
        if (match(key)) out.push_back(form_decoded(value));
      });
    }
  }
  return out;
}

std::optional<std::string> HttpRequest::query(std::string_view name) const {
  std::vector<std::string> values = query_values(name);
  if (values.empty()) return std::nullopt;
  // The vector is local, so its first string can be moved out instead of copied.
  return std::move(values.front());
}

std::optional<std::string_view> HttpRequest::path_parameter(std::string_view name) const {
  if (const auto* r = std::get_if<HttpApiRequest>(&event_)) return r->path_parameters.find(name);
  if (const auto* r = std::get_if<ApiGatewayProxyRequest>(&event_)) {
    return r->path_parameters.find(name);
  }
  // Load balancer events have no path parameters.
  return std::nullopt;
}

std::vector<std::string_view> HttpRequest::cookies() const {
  std::vector<std::string_view> out;
  if (const auto* r = std::get_if<HttpApiRequest>(&event_)) {
    // Payload 2.0 moves the Cookie header into "cookies".
    for (std::size_t i = 0; i < r->cookies.size(); ++i) out.push_back(r->cookies[i]);
    return out;
  }
  // The Cookie header may occur more than once, and each occurrence may hold several pairs.
  for (std::string_view header : header_values("cookie")) split_cookies(header, out);
  return out;
}

std::optional<std::string_view> HttpRequest::cookie(std::string_view name) const {
  for (std::string_view pair : cookies()) {
    const std::size_t eq = pair.find('=');
    // With no '=', substr takes the whole pair, so a bare "a" is a cookie a with an empty value.
    // Only the first '=' splits: "a=b=c" gives "b=c". The name is compared with case, and the
    // first match wins.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

bool HttpRequest::decode_body(std::optional<std::string_view> body, std::optional<bool> base64,
                              std::string& error) {
  // Nothing to decode is a success: the flag is absent or false, or there is no body.
  if (!base64.value_or(false) || !body) return true;
  std::string bytes;
  // Decodes into a local string so that bad input leaves decoded_ as it was.
  Status decoded = base64_decode(*body, bytes);
  if (!decoded.ok()) {
    error = "the event's body is not base64: " + decoded.message();
    return false;
  }
  decoded_ = std::move(bytes);
  return true;
}

HttpResponse HttpRequest::respond(int status) const {
  return HttpResponse(status, source_).multi_value_headers(multi_value_);
}

bool from_json(const boost::json::value& json, HttpRequest& out, std::string& error) {
  // Clears what an earlier call left. If the event itself does not decode, out stays this default
  // request.
  out = HttpRequest();
  const boost::json::object* object = json.if_object();
  if (object == nullptr) {
    error = "the event is not an HTTP request: the document is not an object";
    return false;
  }
  const boost::json::value* version = object->if_contains("version");
  const boost::json::value* context = object->if_contains("requestContext");
  // The order of the tests matters: payload 2.0 is known by its version, a load balancer by "elb"
  // in its context, and everything else is tried as a REST API event. A version of "1.0" therefore
  // ends there too, and an unrelated document fails with that decoder's message.
  if (version != nullptr && version->is_string() && version->get_string() == "2.0") {
    HttpApiRequest request;
    if (!from_json(json, request, error)) return false;
    // Body and flag are copied out first because request is moved from before decode_body() needs
    // them.
    const auto body = request.body;
    const auto base64 = request.is_base64_encoded;
    out = HttpRequest(std::move(request));
    return out.decode_body(body, base64, error);
  }
  if (context != nullptr && context->is_object() && context->get_object().contains("elb")) {
    AlbRequest request;
    if (!from_json(json, request, error)) return false;
    const auto body = request.body;
    const auto base64 = request.is_base64_encoded;
    out = HttpRequest(std::move(request));
    return out.decode_body(body, base64, error);
  }
  ApiGatewayProxyRequest request;
  if (!from_json(json, request, error)) return false;
  const auto body = request.body;
  const auto base64 = request.is_base64_encoded;
  out = HttpRequest(std::move(request));
  return out.decode_body(body, base64, error);
}

bool HttpResponse::has_header(std::string_view name) const {
  // A linear scan, as names may repeat and their case is free.
  for (const auto& [n, v] : headers_) {
    if (equals_ignoring_ascii_case(n, name)) return true;
  }
  return false;
}

HttpResponse& HttpResponse::text(std::string body, std::string_view content_type) {
  // A content type set earlier is kept, whatever its case; the argument is only the default.
  if (!has_header("content-type")) header("content-type", std::string(content_type));
  body_ = std::move(body);
  // Reset so that a text set after bytes() is not sent as base64.
  binary_ = false;
  return *this;
}

HttpResponse& HttpResponse::json(const boost::json::value& body) {
  return text(boost::json::serialize(body), "application/json");
}

HttpResponse& HttpResponse::bytes(std::string body, std::string_view content_type) {
  if (!has_header("content-type")) header("content-type", std::string(content_type));
  body_ = std::move(body);
  // Makes to_json() encode the body, since a JSON string cannot carry arbitrary bytes.
  binary_ = true;
  return *this;
}

boost::json::value HttpResponse::to_json() const {
  boost::json::object out;
  out["statusCode"] = status_;
  if (source_ == HttpSource::kLoadBalancer) {
    std::string description = std::to_string(status_);
    const std::string_view reason = reason_phrase(status_);
    // Gives "404 Not Found" for a listed status and just "418" for one that is not.
    if (!reason.empty()) description.append(" ").append(reason);
    out["statusDescription"] = description;
  }
  // One value per name in "headers"; repeated names and the cookies need multiValueHeaders
  // outside payload 2.0, which has "cookies" for them.
  const bool multi =
      source_ == HttpSource::kRestApi || (source_ == HttpSource::kLoadBalancer && multi_value_);
  boost::json::object single;
  boost::json::object multiple;
  for (const auto& [name, value] : headers_) {
    if (multi) {
      // The first use of a name inserts a null, which becomes a list; later values of that name
      // are appended to it. Names are matched exactly here, so two spellings in different case
      // make two lists.
      boost::json::value& list = multiple[name];
      if (!list.is_array()) list.emplace_array();
      list.get_array().emplace_back(value);
    } else if (source_ == HttpSource::kHttpApi && single.contains(name)) {
      // Copied before the assignment replaces the member. Two headers with the values "a" and "b"
      // become "a,b".
      std::string joined(single[name].get_string());
      single[name] = joined + "," + value;
    } else {
      // Also reached for a repeated name from a load balancer without multi-value headers, where
      // the last value wins.
      single[name] = value;
    }
  }
  if (source_ == HttpSource::kHttpApi) {
    out["headers"] = std::move(single);
    boost::json::array cookies;
    for (const std::string& c : cookies_) cookies.emplace_back(c);
    // Written even when there are none, as an empty list.
    out["cookies"] = std::move(cookies);
  } else if (multi) {
    if (!cookies_.empty()) {
      boost::json::array& list = multiple["set-cookie"].emplace_array();
      for (const std::string& c : cookies_) list.emplace_back(c);
    }
    out["multiValueHeaders"] = std::move(multiple);
  } else {
    // A load balancer without multi-value headers takes one Set-Cookie.
    if (!cookies_.empty()) single["set-cookie"] = cookies_.back();
    out["headers"] = std::move(single);
  }
  if (binary_) {
    std::string encoded;
    base64_encode(body_, encoded);
    out["body"] = std::move(encoded);
  } else {
    out["body"] = body_;
  }
  // Has to agree with the branch above, as the receiver decodes the body by this flag.
  out["isBase64Encoded"] = binary_;
  return out;
}

// Sends the head first and the body only if that succeeded; false means one of the two writes
// failed. The body goes out as raw bytes, with no base64 even when binary_ is set, and the layout
// does not depend on the source.
bool HttpResponse::write_to(ResponseWriter& writer) const {
  HttpResponseHead head;
  head.status_code = status_;
  head.headers = headers_;
  head.cookies = cookies_;
  return writer.write_http_head(head) && writer.write(body_);
}

}  // namespace function_service::events
