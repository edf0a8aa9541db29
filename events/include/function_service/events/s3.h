// Amazon S3 event notifications.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/events/json_view.h"

namespace function_service::events {

// Used for both S3Bucket::owner_identity and S3Record::user_identity, so a change here alters how
// both are read and written.
struct S3Identity {
  std::optional<std::string_view> principal_id;
};

struct S3RequestParameters {
  std::optional<std::string_view> source_ip_address;
};

struct S3Bucket {
  std::string_view name;
  std::optional<S3Identity> owner_identity;
  std::optional<std::string_view> arn;
};

// The views own no text, so whatever they point into must outlive this object; decoded_key()
// returns a string of its own.
struct S3Object {
  // As in the notification: URL-encoded, a space as '+'; decoded_key() undoes it.
  std::string_view key;
  // nullopt means the notification gave no size, which is not the same as 0, the size of an empty
  // object.
  std::optional<std::int64_t> size;
  std::optional<std::string_view> e_tag;
  std::optional<std::string_view> version_id;
  std::optional<std::string_view> sequencer;

  // The key as stored, or nullopt when its encoding is broken.
  std::optional<std::string> decoded_key() const;
};

struct S3Entity {
  std::optional<std::string_view> s3_schema_version;
  std::optional<std::string_view> configuration_id;
  S3Bucket bucket;
  S3Object object;
};

struct S3Record {
  std::optional<std::string_view> event_version;
  std::optional<std::string_view> event_source;  // "aws:s3"
  std::optional<std::string_view> aws_region;
  std::optional<std::string_view> event_time;
  std::string_view event_name;  // "ObjectCreated:Put", ...
  std::optional<S3Identity> user_identity;
  std::optional<S3RequestParameters> request_parameters;
  // Not an optional: with no object behind it, find() answers nullopt for every name.
  TextMap response_elements;  // x-amz-request-id, x-amz-id-2
  S3Entity s3;
};

struct S3Event {
  std::vector<S3Record> records;
};

bool from_json(const boost::json::value& json, S3Event& out, std::string& error);
// Boost.JSON finds this overload and the next by argument-dependent lookup, so they must stay in
// the namespace of S3Event for value_from and value_to to work.
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const S3Event& v);
inline S3Event tag_invoke(boost::json::value_to_tag<S3Event>, const boost::json::value& json) {
  return detail::convert_or_throw<S3Event>(json);
}

}  // namespace function_service::events
