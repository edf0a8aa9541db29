/*
 * Decodes DynamoDB and Kinesis stream events, and implements the typed access to DynamoDB
 * attribute values. While an event is read, Reader::opt checks a whole attribute map, nested
 * values included, before storing a pointer to it. The AttributeValue accessors rely on that check
 * and read the JSON without testing its kind again, so the check and the accessors must change
 * together. The values remain views into the parsed JSON, which has to outlive them. Base64 data
 * is decoded only on request.
 */
#include <string>

#include "base/base64.h"
#include "fields.h"
#include "function_service/events/dynamodb.h"
#include "function_service/events/kinesis.h"

namespace function_service::events {
namespace {

using Type = AttributeValue::Type;

struct TypeName {
  std::string_view name;
  Type type;
};
// The only list of type tags: validation and AttributeValue::type() both search it, so a tag
// missing here makes the whole map be refused. A new entry also needs a case in valid_attribute().
constexpr TypeName kTypes[] = {
    {"S", Type::kString},     {"N", Type::kNumber},     {"B", Type::kBinary},
    {"BOOL", Type::kBool},    {"NULL", Type::kNull},    {"SS", Type::kStringSet},
    {"NS", Type::kNumberSet}, {"BS", Type::kBinarySet}, {"L", Type::kList},
    {"M", Type::kMap},
};

// Matches the exact, case-sensitive name and leaves out untouched when there is none, which type()
// uses for its default.
bool find_type(std::string_view name, Type& out) {
  for (const TypeName& t : kTypes) {
    if (t.name == name) {
      out = t.type;
      return true;
    }
  }
  return false;
}

// Declared ahead because maps and values validate each other recursively.
bool valid_attribute(const boost::json::value& v);

bool valid_attribute_map(const boost::json::object& object) {
  for (const auto& member : object) {
    if (!valid_attribute(member.value())) return false;
  }
  return true;
}

// Exactly one known type, its value of that type's JSON kind; the parse bounded the nesting.
bool valid_attribute(const boost::json::value& v) {
  const boost::json::object* object = v.if_object();
  Type type;
  // The order matters: begin() may be read only once the size is known to be 1, and type has a
  // value only after find_type() succeeds. {} and {"S": "a", "N": "1"} are both refused.
  if (object == nullptr || object->size() != 1 || !find_type(object->begin()->key(), type)) {
    return false;
  }
  const boost::json::value& inner = object->begin()->value();
  switch (type) {
    // Numbers travel as strings, so {"N": "12"} passes and {"N": 12} does not. Only the JSON kind
    // is checked, not whether the text is a number or base64.
    case Type::kString:
    case Type::kNumber:
    case Type::kBinary:
      return inner.is_string();
    case Type::kBool:
    case Type::kNull:
      return inner.is_bool();
    case Type::kStringSet:
    case Type::kNumberSet:
    case Type::kBinarySet:
      // An empty array passes, since there is no element to refuse.
      if (!inner.is_array()) return false;
      for (const boost::json::value& e : inner.get_array()) {
        if (!e.is_string()) return false;
      }
      return true;
    // Elements are full attribute values with their own tags, unlike the bare strings of a set:
    // {"L": [{"S": "a"}]} passes, {"L": ["a"]} does not.
    case Type::kList:
      if (!inner.is_array()) return false;
      for (const boost::json::value& e : inner.get_array()) {
        if (!valid_attribute(e)) return false;
      }
      return true;
    case Type::kMap:
      return inner.is_object() && valid_attribute_map(inner.get_object());
  }
  return false;
}

}  // namespace

// Reads the tag, which is the key of the object's one member. The kNull default would show only
// for a tag not in kTypes, which validation refuses.
AttributeValue::Type AttributeValue::type() const {
  Type type = Type::kNull;
  find_type(object_->begin()->key(), type);
  return type;
}
// Valid only for kString, kNumber and kBinary, because get_string() does not check the kind; a
// binary value comes back still in base64.
std::string_view AttributeValue::text() const {
  return object_->begin()->value().get_string();
}
// Text that is not base64 gives an empty string, the same as an empty value; a caller who must
// tell them apart can look at text().
std::string AttributeValue::bytes() const {
  std::string out;
  if (!base64_decode(text(), out).ok()) out.clear();
  return out;
}
bool AttributeValue::boolean() const {
  return object_->begin()->value().get_bool();
}
// Valid only for the three set types; the elements of a binary set are still base64.
TextList AttributeValue::set() const {
  return TextList(&object_->begin()->value().get_array());
}
AttributeList AttributeValue::list() const {
  return AttributeList(&object_->begin()->value().get_array());
}
// The nested map was validated along with its parent, so it needs no check here.
AttributeMap AttributeValue::map() const {
  return AttributeMap(&object_->begin()->value().get_object());
}

// A map that was absent from the event has a null object_ and finds nothing, so callers need not
// test for that first.
std::optional<AttributeValue> AttributeMap::find(std::string_view name) const {
  if (object_ == nullptr) return std::nullopt;
  const boost::json::value* v = object_->if_contains(name);
  if (v == nullptr) return std::nullopt;
  // get_object() is unchecked; it holds because validation accepted every member as an object with
  // one tag.
  return AttributeValue(&v->get_object());
}

std::optional<std::string> KinesisData::decoded_data() const {
  std::string out;
  if (!base64_decode(data, out).ok()) return std::nullopt;
  return out;
}

namespace detail {

// Defined here, not with the other readers, because it needs the validation above.
void Reader::opt(std::string_view name, AttributeMap& out) {
  // An absent member is no error: out keeps its earlier state.
  const boost::json::value* v = member(name, false);
  if (v == nullptr) return;
  const boost::json::object* object = v->if_object();
  // Checks the complete tree now, so a malformed value deep inside fails the decoding instead of a
  // later accessor call.
  if (object == nullptr || !valid_attribute_map(*object)) {
    return fail(name, "is not a map of attribute values");
  }
  out = AttributeMap(object);
}

// Every member is optional, so a record may carry just one of the two images, or neither.
FIELDS(StreamRecord) {
  v.opt("ApproximateCreationDateTime", m.approximate_creation_date_time);
  v.opt("Keys", m.keys);
  v.opt("NewImage", m.new_image);
  v.opt("OldImage", m.old_image);
  v.opt("SequenceNumber", m.sequence_number);
  v.opt("SizeBytes", m.size_bytes);
  v.opt("StreamViewType", m.stream_view_type);
}

FIELDS(DynamoDbRecord) {
  v.req("eventID", m.event_id);
  v.req("eventName", m.event_name);
  v.opt("eventVersion", m.event_version);
  v.opt("eventSource", m.event_source);
  v.opt("awsRegion", m.aws_region);
  v.req("dynamodb", m.dynamodb);
  v.opt("eventSourceARN", m.event_source_arn);
  v.opt("userIdentity", m.user_identity);
}

FIELDS(DynamoDbEvent) {
  v.req("Records", m.records);
}

FIELDS(KinesisData) {
  v.opt("kinesisSchemaVersion", m.kinesis_schema_version);
  v.req("partitionKey", m.partition_key);
  v.req("sequenceNumber", m.sequence_number);
  // Kept as base64 text; bad encoding does not fail the event and appears only as nullopt from
  // decoded_data().
  v.req("data", m.data);
  v.opt("approximateArrivalTimestamp", m.approximate_arrival_timestamp);
}

FIELDS(KinesisRecord) {
  v.req("kinesis", m.kinesis);
  v.opt("eventSource", m.event_source);
  v.opt("eventVersion", m.event_version);
  v.opt("eventID", m.event_id);
  v.opt("eventName", m.event_name);
  v.opt("invokeIdentityArn", m.invoke_identity_arn);
  v.opt("awsRegion", m.aws_region);
  v.opt("eventSourceARN", m.event_source_arn);
}

FIELDS(KinesisEvent) {
  v.req("Records", m.records);
}

}  // namespace detail

bool from_json(const boost::json::value& json, DynamoDbEvent& out, std::string& error) {
  return detail::decode_event(json, out, error, "a DynamoDB stream event");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const DynamoDbEvent& v) {
  detail::encode_event(json, v);
}
bool from_json(const boost::json::value& json, KinesisEvent& out, std::string& error) {
  return detail::decode_event(json, out, error, "a Kinesis event");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const KinesisEvent& v) {
  detail::encode_event(json, v);
}

}  // namespace function_service::events
