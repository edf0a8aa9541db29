// The event types and the HTTP request view on arbitrary JSON: decoding never crashes, every
// view of a decoded event can be read, and what it encodes to decodes to the same encoding.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "function_service/events/events.h"

namespace {

using namespace function_service::events;

// Declared ahead because the two overloads call each other: a map holds values, and a value may
// itself be a map.
void walk(const AttributeValue& v);

void walk(const AttributeMap& m) {
  m.for_each([](std::string_view, AttributeValue v) { walk(v); });
}

void walk(const AttributeValue& v) {
  // Each case calls only the accessors that fit the type. There is no default label, so a compiler
  // that checks enum switches can point out a newly added type that is not walked here.
  switch (v.type()) {
    case AttributeValue::Type::kString:
    case AttributeValue::Type::kNumber:
      (void)v.text();
      break;
    case AttributeValue::Type::kBinary:
      (void)v.bytes();
      break;
    case AttributeValue::Type::kBool:
    case AttributeValue::Type::kNull:
      (void)v.boolean();
      break;
    case AttributeValue::Type::kStringSet:
    case AttributeValue::Type::kNumberSet:
    case AttributeValue::Type::kBinarySet:
      for (std::size_t i = 0; i < v.set().size(); ++i) (void)v.set()[i];
      break;
    case AttributeValue::Type::kList:
      // Lists recurse once per level, so the stack depth follows the nesting of the input, which
      // the parser's max_depth bounds.
      for (std::size_t i = 0; i < v.list().size(); ++i) walk(v.list()[i]);
      break;
    case AttributeValue::Type::kMap:
      walk(v.map());
      break;
  }
}

// Decodes, encodes, decodes again and compares the two encodings. The input itself is not compared
// with the first encoding, so a decoder may drop or normalise members as long as the result is
// stable from then on.
template <class T>
void round_trip(const boost::json::value& json) {
  T event;
  std::string error;
  // Refusing the input is a valid outcome, but it must come with a message.
  if (!from_json(json, event, error)) {
    if (error.empty()) std::abort();
    return;
  }
  const boost::json::value encoded = boost::json::value_from(event);
  T again;
  // The encoder's own output must be accepted; a refusal here is a failure, unlike one of the raw
  // input.
  if (!from_json(encoded, again, error)) std::abort();
  if (boost::json::value_from(again) != encoded) std::abort();
  // Views that do work when read are exercised here, since decoding alone would not reach them.
  // The branches are constexpr because the records differ by type and only the matching one may be
  // compiled; other types end with the comparison above.
  if constexpr (std::is_same_v<T, DynamoDbEvent>) {
    for (const DynamoDbRecord& r : event.records) {
      walk(r.dynamodb.keys);
      walk(r.dynamodb.new_image);
      walk(r.dynamodb.old_image);
    }
  } else if constexpr (std::is_same_v<T, KinesisEvent>) {
    for (const KinesisRecord& r : event.records) (void)r.kinesis.decoded_data();
  } else if constexpr (std::is_same_v<T, SqsEvent>) {
    for (const SqsMessage& m : event.records) {
      m.message_attributes.for_each([](std::string_view, const SqsMessageAttribute& a) {
        for (std::size_t i = 0; i < a.string_list_values.size(); ++i) (void)a.string_list_values[i];
      });
    }
  } else if constexpr (std::is_same_v<T, S3Event>) {
    for (const S3Record& r : event.records) (void)r.s3.object.decoded_key();
  }
}

// Has no expected values to compare: the results are dropped, and only a crash or a sanitizer
// report counts. The looked-up names are fixed, so a request without them exercises the absent
// case.
void read_request(const boost::json::value& json) {
  HttpRequest request;
  std::string error;
  if (!from_json(json, request, error)) return;
  (void)request.header("cookie");
  (void)request.header_values("x");
  (void)request.query("id");
  (void)request.path_parameter("id");
  (void)request.cookie("a");
  (void)request.body();
  (void)boost::json::serialize(request.respond(200).text("x").cookie("a=1").to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::parse_options options;
  // Boost's default limit is 32 levels; the higher one lets deeply nested attribute values reach
  // the recursive walk.
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const boost::json::value json = boost::json::parse(
      boost::json::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
  // The decoders take a parsed value, so bytes that are not JSON have nothing to test.
  if (ec) return 0;
  // Every type gets the same value, whatever it looks like, so one input tests acceptance by one
  // decoder and refusal by the others.
  round_trip<HttpApiRequest>(json);
  round_trip<ApiGatewayProxyRequest>(json);
  round_trip<AlbRequest>(json);
  round_trip<SqsEvent>(json);
  round_trip<SnsEvent>(json);
  round_trip<S3Event>(json);
  round_trip<EventBridgeEvent<>>(json);
  round_trip<DynamoDbEvent>(json);
  round_trip<KinesisEvent>(json);
  round_trip<BatchResponse>(json);
  read_request(json);
  return 0;
}
