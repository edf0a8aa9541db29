/*
 * Translates between HTTP and a function's JSON in both directions. function_url_event turns a
 * request into the event text; url_response_from_result and url_response_from_head parse an answer
 * and share read_head for its status, headers and cookies, the former adding the body. Both reset
 * the response before they parse and fill it as they go, so after an error it may be half filled
 * and callers must look at the Status first. Nothing is kept between calls.
 */
#include "tools/function_url/function_url.h"

#include <boost/json.hpp>
#include <ctime>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/form_decoding.h"
#include "base/utf8.h"

namespace function_service::tools {
namespace {

// Content types whose bodies the service passes on as text.
bool is_text_type(std::string_view type) {
  // Parameters and case do not count: "Application/JSON; charset=utf-8" is compared as
  // "application/json". Without a semicolon find gives npos and substr keeps the whole text. An
  // empty type matches nothing.
  const std::string t = ascii_lowercase(trim_blanks(type.substr(0, type.find(';'))));
  return t.starts_with("text/") || t == "application/json" || t.ends_with("+json") ||
         t == "application/xml" || t.ends_with("+xml") || t == "application/javascript" ||
         t == "application/x-www-form-urlencoded" || t == "application/yaml";
}

// The zone is written as a literal +0000, which is right only because gmtime_r breaks the time
// down in UTC.
std::string request_time(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  return text;
}

// The characters HTTP allows in a token, spelled out so that the locale has no say, as it would
// with isalnum.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// No CR, LF or other control byte but tab: nothing that could end the field early.
bool valid_field_value(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would compare as below 0x20, so
    // UTF-8 text would be refused without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Compared without regard to case, as a function may spell the name in any way.
bool is_framing_field(std::string_view name) {
  for (std::string_view f : {"content-length", "transfer-encoding", "connection", "keep-alive",
                             "upgrade", "trailer", "te"}) {
    if (equals_ignoring_ascii_case(name, f)) return true;
  }
  return false;
}

// Writes over the defaults already in *out and stops at the first bad field, leaving the earlier
// ones there. Headers or cookies that are null count as absent; a null statusCode is an error.
Status read_head(const boost::json::object& answer, UrlResponse* out) {
  const boost::json::value* status = answer.if_contains("statusCode");
  // When absent, the status stays at its default of 200. Only a JSON integer passes: the text
  // "200" and the number 200.0 are both refused.
  if (status != nullptr) {
    // An interim status (1xx) would leave the client waiting for the real answer.
    if (!status->is_int64() || status->get_int64() < 200 || status->get_int64() > 599) {
      return Status::error("the function's statusCode is not a status from 200 to 599");
    }
    out->status = static_cast<int>(status->get_int64());
  }
  if (const boost::json::value* headers = answer.if_contains("headers");
      headers != nullptr && !headers->is_null()) {
    if (!headers->is_object()) return Status::error("the function's headers are not an object");
    for (const auto& [name, value] : headers->get_object()) {
      if (!value.is_string()) {
        return Status::error("the function's header " + std::string(name) + " is not a text");
      }
      // Checked before the framing fields are skipped, so a malformed Content-Length fails the
      // answer instead of being dropped. The name is checked too, since it comes from the function
      // just as the value does.
      if (!valid_field_name(name) || !valid_field_value(value.get_string())) {
        return Status::error("the function's header " + std::string(name) +
                             " is not a valid HTTP field");
      }
      // The endpoint frames the response itself.
      if (is_framing_field(name)) continue;
      out->headers.emplace_back(name, value.get_string());
    }
  }
  if (const boost::json::value* cookies = answer.if_contains("cookies");
      cookies != nullptr && !cookies->is_null()) {
    if (!cookies->is_array()) return Status::error("the function's cookies are not a list");
    for (const boost::json::value& cookie : cookies->get_array()) {
      if (!cookie.is_string() || !valid_field_value(cookie.get_string())) {
        return Status::error(
            "the function's cookies hold one that is not a valid Set-Cookie value");
      }
      out->cookies.emplace_back(cookie.get_string());
    }
  }
  return Status();
}

}  // namespace

std::string function_url_event(const UrlRequest& request) {
  // "/orders?id=7" splits into "/orders" and "id=7". Without a question mark the whole target is
  // the path and the query is empty. Both stay undecoded, as the event's raw fields need them.
  const std::size_t question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query =
      question == std::string::npos ? "" : request.target.substr(question + 1);

  boost::json::object headers;
  boost::json::array cookies;
  std::string content_type, user_agent;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = ascii_lowercase(name);
    // "a=1; b=2" becomes the two entries "a=1" and "b=2", and empty pieces are dropped. The
    // continue below keeps the Cookie header out of the event's headers.
    if (lower == "cookie") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view pair = trim_blanks(rest.substr(0, end));
        if (!pair.empty()) cookies.emplace_back(pair);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      continue;
    }
    // If the header is repeated, the last value decides how the body is encoded, while the event's
    // headers hold the joined values.
    if (lower == "content-type") content_type = value;
    if (lower == "user-agent") user_agent = value;
    // "X-A: 1" followed by "x-a: 2" ends as "x-a" with "1,2". This map is filled only with
    // strings, which get_string relies on.
    if (boost::json::value* seen = headers.if_contains(lower)) {
      seen->get_string().append(",").append(value);
    } else {
      headers.emplace(lower, value);
    }
  }

  boost::json::object parameters;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    if (!pair.empty()) {
      // Split first and decoded afterwards, so that an encoded & or = stays part of its name or
      // value. "a=1&&b&a=2" gives a as "1,2" and b as an empty text; the empty pair is skipped.
      const std::size_t eq = pair.find('=');
      const std::string name = form_decoded(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : form_decoded(pair.substr(eq + 1));
      if (boost::json::value* seen = parameters.if_contains(name)) {
        seen->get_string().append(",").append(value);
      } else {
        parameters.emplace(name, value);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  const std::string domain = request.url_id + ".lambda-url." + request.region + ".on.aws";
  const auto epoch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.time.time_since_epoch())
          .count();
  boost::json::object event{
      {"version", "2.0"},
      {"routeKey", "$default"},
      {"rawPath", path},
      {"rawQueryString", query},
  };
  // Cookies and query parameters are left out when there are none, but headers is present even
  // when empty.
  if (!cookies.empty()) event["cookies"] = std::move(cookies);
  event["headers"] = std::move(headers);
  if (!parameters.empty()) event["queryStringParameters"] = std::move(parameters);
  // Boost.JSON reads a braced list as an object only if each element is a pair that starts with a
  // string; one element of another shape would turn the whole list into an array.
  event["requestContext"] = {
      {"accountId", request.account_id},
      {"apiId", request.url_id},
      {"domainName", domain},
      {"domainPrefix", request.url_id},
      {"http",
       {{"method", request.method},
        {"path", path},
        {"protocol", "HTTP/1.1"},
        {"sourceIp", request.source_ip},
        {"userAgent", user_agent}}},
      {"requestId", request.request_id},
      {"routeKey", "$default"},
      {"stage", "$default"},
      {"time", request_time(request.time)},
      {"timeEpoch", epoch_ms},
  };
  // The content type alone is not enough: a JSON string cannot carry bytes that are not UTF-8, so
  // such a body goes as base64 even when it is declared as text. So does a body without a content
  // type.
  const bool text = is_text_type(content_type) && valid_utf8(request.body);
  if (!request.body.empty()) {
    if (text) {
      event["body"] = request.body;
    } else {
      std::string encoded;
      base64_encode(request.body, encoded);
      event["body"] = std::move(encoded);
    }
  }
  // An empty body has no "body" key and is marked as not encoded, whatever its type.
  event["isBase64Encoded"] = !request.body.empty() && !text;
  return boost::json::serialize(event);
}

Status url_response_from_result(std::string_view result, UrlResponse* out) {
  *out = UrlResponse();
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(result, ec);
  if (ec) return Status::error("the function's result is not JSON: " + ec.message());
  const boost::json::object* object = answer.if_object();
  if (object == nullptr || !object->contains("statusCode")) {
    // Any other JSON is the body of a JSON answer.
    out->headers.emplace_back("content-type", "application/json");
    // The original bytes are passed on, not the parsed value written out again, so spacing and
    // number forms survive. {"ok": true} and a bare 7 both end here.
    out->body = std::string(result);
    return Status();
  }
  if (Status s = read_head(*object, out); !s.ok()) return s;
  const boost::json::value* body = object->if_contains("body");
  if (body == nullptr || body->is_null()) return Status();
  if (!body->is_string()) return Status::error("the function's body is not a text");
  const boost::json::value* base64 = object->if_contains("isBase64Encoded");
  // Only a JSON true asks for decoding; the text "true" or a number leaves the body as it stands.
  if (base64 != nullptr && base64->is_bool() && base64->get_bool()) {
    if (Status s = base64_decode(body->get_string(), out->body); !s.ok()) {
      return Status::error("the function's body is not base64: " + s.message());
    }
  } else {
    out->body = body->get_string();
  }
  return Status();
}

// The caller must cut the head off before the separator, as the parser refuses NUL bytes after the
// object. Unlike a whole result, a head without statusCode is still read for its headers and
// cookies, and a "body" key in it is ignored.
Status url_response_from_head(std::string_view head, UrlResponse* out) {
  *out = UrlResponse();
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(head, ec);
  if (ec || !answer.is_object())
    return Status::error("the function's response head is not a JSON object");
  return read_head(answer.get_object(), out);
}

}  // namespace function_service::tools
