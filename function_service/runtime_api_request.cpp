/*
 * Fills an InvocationRequest from the headers and body of one polled invocation. convert_invoke()
 * parses the deadline and copies the headers first, then lays the members of the Cognito identity
 * JSON over them, so a member present there replaces the header's value. Each recognized member
 * passes through a setter that checks its JSON type, and the first mismatch ends the conversion
 * with an error naming the field. A failure can leave the request partly filled, so it is complete
 * only when the status is ok.
 */
#include "function_service/runtime_api_request.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>

#include "function_service/ascii.h"
#include "function_service/base64.h"

namespace function_service {
namespace {

const char* kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// For {"Deadline":{"Seconds":true}} the message reads "cannot unmarshal bool into
// InvocationRequest field Deadline.Seconds of type int64".
Status wrong_type(const boost::json::value& v, std::string_view field, std::string_view type) {
  return Status::Error("cannot unmarshal " + std::string(kind_name(v)) +
                       " into InvocationRequest field " + std::string(field) + " of type " +
                       std::string(type));
}

Status set_text(const boost::json::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return wrong_type(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return Status();
}

// The JSON string carries base64; text that fails to decode is refused with the field's name added
// to the decoder's message.
Status set_bytes(const boost::json::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return wrong_type(v, field, "[]byte");
  Status decoded = base64_decode(v.get_string(), out);
  if (!decoded.ok()) return Status::Error(decoded.message() + " in field " + std::string(field));
  return Status();
}

// 5 is taken, while 5.0 and 5e0 parse as doubles and are refused.
Status set_int64(const boost::json::value& v, std::string_view field, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return Status();
  }
  // Fractions, exponents and values past the range are not integers of this field.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return Status();
  }
  return wrong_type(v, field, "int64");
}

// Overwrites only the members given: over a header deadline of 1234 ms, {"Seconds":5} gives 5
// seconds and keeps the 234000000 nanos. Unknown names are skipped.
Status set_deadline(const boost::json::value& v, InvocationDeadline& out) {
  if (!v.is_object()) return wrong_type(v, "Deadline", "InvocationDeadline");
  for (const auto& member : v.get_object()) {
    if (member.value().is_null()) continue;
    Status s;
    if (equals_ignoring_ascii_case(member.key(), "Seconds")) {
      s = set_int64(member.value(), "Deadline.Seconds", out.seconds);
    } else if (equals_ignoring_ascii_case(member.key(), "Nanos")) {
      s = set_int64(member.value(), "Deadline.Nanos", out.nanos);
    }
    if (!s.ok()) return s;
  }
  return Status();
}

// Unknown keys are accepted and ignored. Keys match in any ASCII case, so RequestId and requestid
// in one object both apply and the later one wins.
Status set_member(std::string_view key, const boost::json::value& v, std::string& owned_payload,
                  InvocationRequest& r) {
  // A null leaves what the header set, where an empty RequestId string would replace it.
  if (v.is_null()) return Status();
  if (equals_ignoring_ascii_case(key, "Payload")) {
    Status s = set_bytes(v, "Payload", owned_payload);
    // Set only after decoding succeeds, so a bad Payload does not replace the polled body.
    if (s.ok()) r.payload = owned_payload;
    return s;
  }
  if (equals_ignoring_ascii_case(key, "RequestId")) return set_text(v, "RequestId", r.request_id);
  if (equals_ignoring_ascii_case(key, "XAmznTraceId")) {
    return set_text(v, "XAmznTraceId", r.x_amzn_trace_id);
  }
  if (equals_ignoring_ascii_case(key, "Deadline")) return set_deadline(v, r.deadline);
  if (equals_ignoring_ascii_case(key, "InvokedFunctionArn")) {
    return set_text(v, "InvokedFunctionArn", r.invoked_function_arn);
  }
  if (equals_ignoring_ascii_case(key, "CognitoIdentityId")) {
    return set_text(v, "CognitoIdentityId", r.cognito_identity_id);
  }
  if (equals_ignoring_ascii_case(key, "CognitoIdentityPoolId")) {
    return set_text(v, "CognitoIdentityPoolId", r.cognito_identity_pool_id);
  }
  if (equals_ignoring_ascii_case(key, "ClientContext")) {
    return set_bytes(v, "ClientContext", r.client_context);
  }
  return Status();
}

}  // namespace

// Splits signed decimal milliseconds: "1234" gives 1 second and 234000000 nanos. Both parts carry
// the sign, so "-1500" gives -1 and -500000000.
Status parse_deadline_ms(std::string_view text, InvocationDeadline& deadline) {
  auto fail = [] {
    return Status::Error("failed to parse contents of header: " + std::string(kDeadlineHeader));
  };
  std::size_t digits_at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Refuses empty text as well as a lone sign, so text[0] exists below.
  if (digits_at == text.size()) return fail();
  // Checking every character first refuses "+-5", which would otherwise reach from_chars as "-5".
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fail();
  }
  // from_chars takes a '-' but not a '+'.
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
  // Digits past the int64 range, such as 9223372036854775808, fail here through ec.
  if (ec != std::errc() || end != number.data() + number.size()) return fail();
  deadline.seconds = ms / 1000;
  deadline.nanos = (ms % 1000) * 1000000;
  return Status();
}

Status decode_cognito_identity(std::string_view json, std::string& owned_payload,
                               InvocationRequest& request) {
  unsigned char scratch[4096];
  // Serves allocations from the stack buffer first and from the heap once that is used up. It must
  // be declared before doc, whose memory it holds.
  boost::json::monotonic_resource resource(scratch, sizeof scratch);
  boost::json::parse_options options;
  options.max_depth = 10000;          // deep but well-formed members are ignored, not refused
  options.allow_invalid_utf8 = true;  // texts are bytes; a header need not be UTF-8
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec, &resource, options);
  if (ec) return Status::Error(ec.message());
  if (doc.is_null()) return Status();
  if (!doc.is_object()) {
    return Status::Error("cannot unmarshal " + std::string(kind_name(doc)) +
                         " into value of type InvocationRequest");
  }
  for (const auto& member : doc.get_object()) {
    Status s = set_member(member.key(), member.value(), owned_payload, request);
    if (!s.ok()) return s;
  }
  return Status();
}

Status convert_invoke(const InvokeHeaders& headers, std::string_view payload,
                      std::string& owned_payload, InvocationRequest& request) {
  Status s = parse_deadline_ms(headers.deadline_ms, request.deadline);
  if (!s.ok()) return s;
  request.invoked_function_arn.assign(headers.invoked_function_arn);
  request.x_amzn_trace_id.assign(headers.trace_id);
  request.request_id.assign(headers.request_id);
  request.payload = payload;
  request.client_context.assign(headers.client_context);
  // No header supplies these two, so clearing them keeps a reused request from showing an earlier
  // invocation's identity.
  request.cognito_identity_id.clear();
  request.cognito_identity_pool_id.clear();
  if (headers.cognito_identity.empty()) return Status();
  s = decode_cognito_identity(headers.cognito_identity, owned_payload, request);
  if (!s.ok()) return Status::Error("failed to unmarshal cognito identity json: " + s.message());
  return Status();
}

}  // namespace function_service
