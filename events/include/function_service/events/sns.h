// Amazon SNS: the notifications of a topic subscription.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/events/json_view.h"

namespace function_service::events {

// Both members stay text as delivered: a "Number" is not converted here, so the caller parses it
// according to type.
struct SnsMessageAttribute {
  std::string_view type;  // "String", "String.Array", "Number" or "Binary"
  std::string_view value;
};

// The specialization must be declared before anything uses at() for this type; otherwise the
// compiler could instantiate the general template instead. Its single definition is in
// sqs_sns.cpp.
template <>
SnsMessageAttribute ObjectMap<SnsMessageAttribute>::at(const boost::json::value& v);

struct SnsMessage {
  std::optional<std::string_view> type;  // "Notification"
  std::string_view message_id;
  std::optional<std::string_view> topic_arn;
  std::optional<std::string_view> subject;
  std::string_view message;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> signature_version;
  std::optional<std::string_view> signature;
  std::optional<std::string_view> signing_cert_url;
  std::optional<std::string_view> unsubscribe_url;
  // Attributes are turned into SnsMessageAttribute one at a time by at(), from the JSON value, so
  // that JSON must still exist when they are looked up.
  ObjectMap<SnsMessageAttribute> message_attributes;
};

struct SnsRecord {
  std::optional<std::string_view> event_version;
  std::optional<std::string_view> event_subscription_arn;
  std::optional<std::string_view> event_source;  // "aws:sns"
  SnsMessage sns;
};

struct SnsEvent {
  std::vector<SnsRecord> records;
};

bool from_json(const boost::json::value& json, SnsEvent& out, std::string& error);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const SnsEvent& v);
// value_to has no way to hand back an error string, so this goes through convert_or_throw;
// from_json is the form that returns one.
inline SnsEvent tag_invoke(boost::json::value_to_tag<SnsEvent>, const boost::json::value& json) {
  return detail::convert_or_throw<SnsEvent>(json);
}

}  // namespace function_service::events
