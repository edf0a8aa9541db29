// Amazon DynamoDB Streams: item changes, with their attribute values typed.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/events/batch_response.h"
#include "function_service/events/json_view.h"

namespace function_service::events {

class AttributeMap;
class AttributeList;

// One attribute value ({"S": "text"}, {"N": "42"}, {"M": {...}}, ...), read in place; decoding
// checked that it has exactly one type and that its value fits the type.
class AttributeValue {
 public:
  enum class Type {
    kString,
    kNumber,
    kBinary,
    kBool,
    kNull,
    kStringSet,
    kNumberSet,
    kBinarySet,
    kList,
    kMap
  };

  // REQUIRES: `object` is a valid attribute value (decoding checks it); a default-made one has
  // none and may only be compared with json().
  AttributeValue() = default;
  explicit AttributeValue(const boost::json::object* object) : object_(object) {}

  Type type() const;
  // The text of S, the digits of N (kept as text: DynamoDB numbers have 38 digits) or the
  // base64 of B. REQUIRES: type() is kString, kNumber or kBinary.
  std::string_view text() const;
  // B decoded. REQUIRES: type() is kBinary.
  std::string bytes() const;
  // REQUIRES: type() is kBool.
  bool boolean() const;
  // The members of SS, NS or BS (BS as base64). REQUIRES: type() is one of those.
  TextList set() const;
  // REQUIRES: type() is kList.
  AttributeList list() const;
  // REQUIRES: type() is kMap.
  AttributeMap map() const;
  const boost::json::object* json() const { return object_; }

 private:
  const boost::json::object* object_ = nullptr;
};

class AttributeList {
 public:
  AttributeList() = default;
  explicit AttributeList(const boost::json::array* array) : array_(array) {}
  std::size_t size() const { return array_ == nullptr ? 0 : array_->size(); }
  // REQUIRES: i < size().
  AttributeValue operator[](std::size_t i) const {
    return AttributeValue(&(*array_)[i].get_object());
  }

 private:
  const boost::json::array* array_ = nullptr;
};

// Attribute names to values: an item's keys or image.
class AttributeMap {
 public:
  AttributeMap() = default;
  explicit AttributeMap(const boost::json::object* object) : object_(object) {}
  bool empty() const { return object_ == nullptr || object_->empty(); }
  std::size_t size() const { return object_ == nullptr ? 0 : object_->size(); }
  std::optional<AttributeValue> find(std::string_view name) const;
  template <class F>
  void for_each(F&& f) const {
    if (object_ == nullptr) return;
    for (const auto& member : *object_) {
      f(std::string_view(member.key()), AttributeValue(&member.value().get_object()));
    }
  }
  const boost::json::object* json() const { return object_; }

 private:
  const boost::json::object* object_ = nullptr;
};

struct StreamRecord {
  std::optional<double> approximate_creation_date_time;  // seconds since the epoch
  AttributeMap keys;
  AttributeMap new_image;
  AttributeMap old_image;
  std::optional<std::string_view> sequence_number;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string_view> stream_view_type;  // NEW_AND_OLD_IMAGES, KEYS_ONLY, ...
};

struct DynamoDbRecord {
  std::string_view event_id;
  std::string_view event_name;  // INSERT, MODIFY or REMOVE
  std::optional<std::string_view> event_version;
  std::optional<std::string_view> event_source;  // "aws:dynamodb"
  std::optional<std::string_view> aws_region;
  StreamRecord dynamodb;
  std::optional<std::string_view> event_source_arn;
  JsonView user_identity;  // set for deletions by time to live
};

struct DynamoDbEvent {
  std::vector<DynamoDbRecord> records;
};

// The failed records, by sequence number.
using DynamoDbBatchResponse = BatchResponse;

bool from_json(const boost::json::value& json, DynamoDbEvent& out, std::string& error);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const DynamoDbEvent& v);
inline DynamoDbEvent tag_invoke(boost::json::value_to_tag<DynamoDbEvent>,
                                const boost::json::value& json) {
  return detail::convert_or_throw<DynamoDbEvent>(json);
}

}  // namespace function_service::events
