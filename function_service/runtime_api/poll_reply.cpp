#include "runtime_api/poll_reply.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <charconv>
#include <cstdint>

#include "base/base64.h"
#include "base/hex.h"
#include "base/member_name.h"

namespace function_service {
namespace {

enum class Field {
  kPayload,
  kRequestId,
  kXAmznTraceId,
  kDeadline,
  kInvokedFunctionArn,
  kCognitoIdentityId,
  kCognitoIdentityPoolId,
  kClientContext,
  kSeconds,  // members of Deadline
  kNanos,
};

struct FieldName {
  Field field;
  std::string_view name;
  std::string_view type;
};

constexpr FieldName kFields[] = {
    {Field::kPayload, "Payload", "[]byte"},
    {Field::kRequestId, "RequestId", "string"},
    {Field::kXAmznTraceId, "XAmznTraceId", "string"},
    {Field::kDeadline, "Deadline", "InvocationDeadline"},
    {Field::kInvokedFunctionArn, "InvokedFunctionArn", "string"},
    {Field::kCognitoIdentityId, "CognitoIdentityId", "string"},
    {Field::kCognitoIdentityPoolId, "CognitoIdentityPoolId", "string"},
    {Field::kClientContext, "ClientContext", "[]byte"},
};

constexpr FieldName kDeadlineFields[] = {
    {Field::kSeconds, "Seconds", "int64"},
    {Field::kNanos, "Nanos", "int64"},
};

template <std::size_t N>
const FieldName* find_field(const FieldName (&fields)[N], std::string_view key) {
  for (const FieldName& f : fields) {
    if (member_name_matches(key, f.name)) return &f;
  }
  return nullptr;
}

// Lays each member over the request as the parser meets it, so members apply in document
// order, repeated names included (a parsed document would keep only one of them). A wrongly
// typed member is remembered and the rest still parsed: bad syntax anywhere is reported first.
class Overlay {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  Overlay(std::string& owned_payload, InvocationRequest& request)
      : owned_payload_(owned_payload), request_(request) {}

  const Status& type_error() const { return type_error_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    scalar_or_open("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    if (depth_ == 1 && member_ != nullptr && member_->field == Field::kDeadline) {
      in_deadline_ = true;
    } else if (depth_ != 0) {
      scalar_or_open("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    // A name comes in parts only when it holds escapes; else it is matched where it lies.
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) key = key_.append(key);
    if (depth_ == 1) {
      member_ = find_field(kFields, key);
    } else if (depth_ == 2 && in_deadline_) {
      member_ = find_field(kDeadlineFields, key);
    }
    key_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (target() != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    const FieldName* f = target();
    if (f == nullptr && depth_ != 0) return true;
    std::string_view text(s.data(), s.size());
    if (!text_.empty()) text = text_.append(text);
    set_string(f, text);
    text_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    set_int64(true, i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    // Values past the range are not integers of this field.
    set_int64(u <= static_cast<std::uint64_t>(INT64_MAX), static_cast<std::int64_t>(u));
    return true;
  }
  bool on_double(double, string_view, error_code&) {
    // Fractions and exponents are not integers either.
    set_int64(false, 0);
    return true;
  }
  bool on_bool(bool, error_code&) {
    scalar_or_open("bool");
    return true;
  }
  // null leaves a field as it is, and a null document changes nothing.
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // The field the value at the cursor goes to, or nullptr when it is ignored.
  const FieldName* target() const {
    if (depth_ == 1 || (depth_ == 2 && in_deadline_)) return member_;
    return nullptr;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) in_deadline_ = false;
    return true;
  }

  void fail(std::string_view kind, const FieldName& f) {
    if (!type_error_.ok()) return;
    const bool deadline = f.field == Field::kSeconds || f.field == Field::kNanos;
    type_error_ = Status::error("cannot unmarshal " + std::string(kind) +
                                " into InvocationRequest field " + (deadline ? "Deadline." : "") +
                                std::string(f.name) + " of type " + std::string(f.type));
  }

  // A value of `kind` that no field takes: only a document of this kind or a field's wrong type.
  void scalar_or_open(std::string_view kind) {
    if (depth_ == 0) {
      if (type_error_.ok()) {
        type_error_ = Status::error("cannot unmarshal " + std::string(kind) +
                                    " into value of type InvocationRequest");
      }
      return;
    }
    if (const FieldName* f = target()) fail(kind, *f);
  }

  void set_int64(bool fits, std::int64_t value) {
    const FieldName* f = target();
    if (depth_ == 0) return scalar_or_open("number");
    if (f == nullptr) return;
    if (!fits || (f->field != Field::kSeconds && f->field != Field::kNanos)) {
      return fail("number", *f);
    }
    (f->field == Field::kSeconds ? request_.deadline.seconds : request_.deadline.nanos) = value;
  }

  void set_string(const FieldName* f, std::string_view text) {
    if (depth_ == 0) return scalar_or_open("string");
    switch (f->field) {
      case Field::kPayload:
        if (decode_bytes(*f, text, owned_payload_)) request_.payload = owned_payload_;
        return;
      case Field::kClientContext:
        decode_bytes(*f, text, request_.client_context);
        return;
      case Field::kRequestId:
        request_.request_id.assign(text);
        return;
      case Field::kXAmznTraceId:
        request_.x_amzn_trace_id.assign(text);
        return;
      case Field::kInvokedFunctionArn:
        request_.invoked_function_arn.assign(text);
        return;
      case Field::kCognitoIdentityId:
        request_.cognito_identity_id.assign(text);
        return;
      case Field::kCognitoIdentityPoolId:
        request_.cognito_identity_pool_id.assign(text);
        return;
      default:
        return fail("string", *f);
    }
  }

  bool decode_bytes(const FieldName& f, std::string_view text, std::string& out) {
    Status decoded = base64_decode(text, out);
    if (decoded.ok()) return true;
    if (type_error_.ok()) {
      type_error_ = Status::error(decoded.message() + " in field " + std::string(f.name));
    }
    return false;
  }

  std::string& owned_payload_;
  InvocationRequest& request_;
  std::size_t depth_ = 0;
  bool in_deadline_ = false;           // inside the Deadline member's object
  const FieldName* member_ = nullptr;  // the field named by the last key at this depth
  std::string key_, text_;
  Status type_error_;
};

bool hex4(std::string_view s, std::size_t at, unsigned& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit_value(s[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return true;
}

// JSON's grammar allows a "\u" escape of a surrogate without its partner, but Boost refuses
// one; it stands for no character, so it is read as U+FFFD. `json` is copied into `fixed` only
// when there is such an escape (the rewrite keeps every offset).
std::string_view replace_lone_surrogates(std::string_view json, std::string& fixed) {
  bool copied = false;
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    ++i;  // the escaped character
    unsigned cp = 0, low = 0;
    if (json[i] != 'u' || !hex4(json, i + 1, cp)) continue;
    if (cp < 0xD800 || cp >= 0xE000) {
      i += 4;
      continue;
    }
    if (cp < 0xDC00 && i + 10 < json.size() && json[i + 5] == '\\' && json[i + 6] == 'u' &&
        hex4(json, i + 7, low) && low >= 0xDC00 && low < 0xE000) {
      i += 10;
      continue;
    }
    if (!copied) fixed.assign(json);
    copied = true;
    fixed.replace(i + 1, 4, "fffd");
    i += 4;
  }
  return copied ? std::string_view(fixed) : json;
}

}  // namespace

Status parse_deadline_ms(std::string_view text, InvocationDeadline& deadline) {
  auto fail = [] {
    return Status::error("failed to parse contents of header: " + std::string(kDeadlineHeader));
  };
  std::size_t digits_at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (digits_at == text.size()) return fail();
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fail();
  }
  // from_chars takes a '-' but not a '+'.
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
  if (ec != std::errc() || end != number.data() + number.size()) return fail();
  deadline.seconds = ms / 1000;
  deadline.nanos = (ms % 1000) * 1000000;
  return Status();
}

Status decode_cognito_identity(std::string_view json, std::string& owned_payload,
                               InvocationRequest& request) {
  boost::json::parse_options options;
  options.max_depth = 10000;          // deep but well-formed members are ignored, not refused
  options.allow_invalid_utf8 = true;  // texts are bytes; a header need not be UTF-8
  boost::json::basic_parser<Overlay> parser(options, owned_payload, request);
  std::string fixed;
  const std::string_view text = replace_lone_surrogates(json, fixed);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (!ec) parser.write_some(false, nullptr, 0, ec);
  if (ec) return Status::error(ec.message());
  return parser.handler().type_error();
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
  request.cognito_identity_id.clear();
  request.cognito_identity_pool_id.clear();
  if (headers.cognito_identity.empty()) return Status();
  s = decode_cognito_identity(headers.cognito_identity, owned_payload, request);
  if (!s.ok()) return Status::error("failed to unmarshal cognito identity json: " + s.message());
  return Status();
}

}  // namespace function_service
