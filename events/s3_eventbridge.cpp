/*
 * Describes the JSON shape of S3 notifications and the EventBridge envelope, and decodes S3 object
 * keys. Each field list pairs JSON member names with struct members, and nested types are reached
 * through the lists of the types that hold them, from the records down to bucket and object. The
 * from_json and tag_invoke functions hand whole events to the shared decode and encode helpers.
 * Key decoding is separate and happens only when a caller asks for it.
 */
#include "fields.h"
#include "function_service/events/eventbridge.h"
#include "function_service/events/s3.h"

namespace function_service::events {
namespace detail {

FIELDS(S3Identity) {
  v.opt("principalId", m.principal_id);
}

FIELDS(S3RequestParameters) {
  v.opt("sourceIPAddress", m.source_ip_address);
}

FIELDS(S3Bucket) {
  v.req("name", m.name);
  v.opt("ownerIdentity", m.owner_identity);
  v.opt("arn", m.arn);
}

// req goes with plain members and opt with those that can express absence; keep the two in step
// with the struct when changing a field.
FIELDS(S3Object) {
  v.req("key", m.key);
  v.opt("size", m.size);
  v.opt("eTag", m.e_tag);
  v.opt("versionId", m.version_id);
  v.opt("sequencer", m.sequencer);
}

FIELDS(S3Entity) {
  v.opt("s3SchemaVersion", m.s3_schema_version);
  v.opt("configurationId", m.configuration_id);
  v.req("bucket", m.bucket);
  v.req("object", m.object);
}

FIELDS(S3Record) {
  v.opt("eventVersion", m.event_version);
  v.opt("eventSource", m.event_source);
  v.opt("awsRegion", m.aws_region);
  v.opt("eventTime", m.event_time);
  v.req("eventName", m.event_name);
  v.opt("userIdentity", m.user_identity);
  v.opt("requestParameters", m.request_parameters);
  v.opt("responseElements", m.response_elements);
  v.req("s3", m.s3);
}

FIELDS(S3Event) {
  v.req("Records", m.records);
}

FIELDS(EventBridgeEnvelope) {
  v.opt("version", m.version);
  v.req("id", m.id);
  v.req("detail-type", m.detail_type);
  v.req("source", m.source);
  v.opt("account", m.account);
  v.opt("time", m.time);
  v.opt("region", m.region);
  v.opt("resources", m.resources);
}

// Returns 0 to 15, or -1 for any other character, which lets the caller test for a bad digit with
// a sign check: 'F' gives 15, 'g' gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace detail

// A single pass, so decoded output is never decoded again: "a+b%2Bc" becomes "a b+c", the escaped
// plus staying a plus.
std::optional<std::string> S3Object::decoded_key() const {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '+') {
      out += ' ';
    } else if (key[i] != '%') {
      out += key[i];
    } else {
      // Both digits must lie inside the key: for "%4", i + 2 is 2, not below the size 2, so hi is
      // -1. A bad hi also makes lo -1, so testing lo covers both.
      const int hi = i + 2 < key.size() ? detail::hex_digit(key[i + 1]) : -1;
      const int lo = hi >= 0 ? detail::hex_digit(key[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      // For "%2F", 2 * 16 + 15 is 47, the '/' character. The loop's own ++i then steps over the
      // third character of the escape.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

bool from_json(const boost::json::value& json, S3Event& out, std::string& error) {
  return detail::decode_event(json, out, error, "an S3 event");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const S3Event& v) {
  detail::encode_event(json, v);
}
bool from_json(const boost::json::value& json, EventBridgeEnvelope& out, std::string& error) {
  return detail::decode_event(json, out, error, "an EventBridge event");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json,
                const EventBridgeEnvelope& v) {
  detail::encode_event(json, v);
}

}  // namespace function_service::events
