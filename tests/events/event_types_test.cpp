// The event types over the service's documented sample events: each decodes, names what it
// read, and encodes back to a part of the sample (so no member is written under a wrong name);
// documents of the wrong shape are refused with a message naming the member.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

#include "function_service/events/events.h"
#include "tools/event_templates/event_templates.h"

namespace function_service::events {
namespace {

// Every member of `part` is in `whole` with the same value (recursively for objects and for
// lists of the same length).
::testing::AssertionResult is_part_of(const boost::json::value& part,
                                      const boost::json::value& whole, const std::string& at) {
  // Only the members of the encoding are walked, so whatever the sample has beyond them is
  // accepted. The path grows with each level, as in event.Records[0].body, and ends up in the
  // failure message.
  if (part.is_object() && whole.is_object()) {
    for (const auto& member : part.get_object()) {
      const boost::json::value* there = whole.get_object().if_contains(member.key());
      if (there == nullptr) {
        return ::testing::AssertionFailure()
               << at << "." << member.key() << " is not in the sample";
      }
      auto r = is_part_of(member.value(), *there, at + "." + std::string(member.key()));
      // The first mismatch goes up unchanged, because its message already holds the full path.
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Elements are compared as parts too, so an object inside a list may also leave members out.
  // Lists of different lengths skip this branch and fail at the plain comparison below, which
  // prints both.
  if (part.is_array() && whole.is_array() && part.get_array().size() == whole.get_array().size()) {
    for (std::size_t i = 0; i < part.get_array().size(); ++i) {
      auto r =
          is_part_of(part.get_array()[i], whole.get_array()[i], at + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Scalars and values of different kinds end here. Boost.JSON compares integers by value whatever
  // their signedness, but an integer never equals a double, so a whole number written back as a
  // double is reported.
  if (part == whole) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at << ": " << boost::json::serialize(part)
                                       << " instead of " << boost::json::serialize(whole);
}

// What one decoding attempt left behind. T must be default-constructible, because the event exists
// before anything is read into it.
template <class T>
struct Decoded {
  bool ok = false;
  std::string error;
  T event;
  // Stays JSON null when the document was refused.
  boost::json::value encoded;
};

// Goes through the from_json that reports a refusal by its result and a message, so tests can
// check the wording without catching an exception. The event is encoded only after it was
// accepted.
template <class T>
Decoded<T> decode(const boost::json::value& json) {
  Decoded<T> d;
  d.ok = from_json(json, d.event, d.error);
  if (d.ok) d.encoded = boost::json::value_from(d.event);
  return d;
}

// One row for each sample. The event type is named only inside the function, which lets rows for
// unrelated types share one table and one loop.
struct SampleCase {
  std::string_view template_name;
  // Decodes the sample, checks what the handler would read, returns the encoding.
  std::function<boost::json::value(const boost::json::value&)> check;
};

// The functions use EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and
// these must return the encoding. After a refusal that encoding is null, which then also fails the
// comparison with the sample.
const SampleCase kSamples[] = {
    {"http-api",
     [](const boost::json::value& json) {
       auto d = decode<HttpApiRequest>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_EQ(d.event.request_context.http.method, "POST");
       EXPECT_EQ(d.event.raw_path, "/my/path");
       EXPECT_EQ(d.event.headers.find("header2"), "value1,value2");
       EXPECT_EQ(d.event.cookies.size(), 2u);
       // The value needs more than 32 bits, so a narrower member would show up here.
       EXPECT_EQ(d.event.request_context.time_epoch, 1583348638390);
       EXPECT_TRUE(d.event.request_context.authorizer);
       return d.encoded;
     }},
    {"function-url",
     [](const boost::json::value& json) {
       auto d = decode<FunctionUrlRequest>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_EQ(d.event.body, "Hello from client!");
       // The encoder may not write an empty object for this member: is_part_of would find an
       // object where the sample has null.
       EXPECT_TRUE(d.event.path_parameters.empty());  // null in the sample
       EXPECT_FALSE(d.event.request_context.authentication);
       return d.encoded;
     }},
    {"rest-api",
     [](const boost::json::value& json) {
       auto d = decode<ApiGatewayProxyRequest>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_EQ(d.event.http_method, "GET");
       // Both values of the repeated parameter are kept, in contrast to a map with one text for
       // each name.
       EXPECT_EQ(d.event.multi_value_query_string_parameters.find("parameter1").size(), 2u);
       EXPECT_EQ(d.event.request_context->identity->source_ip, "192.0.2.1");
       // No user is told apart from an empty user name: an optional holding "" would not equal
       // nullopt.
       EXPECT_EQ(d.event.request_context->identity->user, std::nullopt);
       return d.encoded;
     }},
    {"alb",
     [](const boost::json::value& json) {
       auto d = decode<AlbRequest>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_NE(d.event.request_context.elb.target_group_arn.find("targetgroup/"),
                 std::string::npos);
       EXPECT_EQ(d.event.query_string_parameters.find("query"), "1234ABCD");
       return d.encoded;
     }},
    {"sqs",
     [](const boost::json::value& json) {
       auto d = decode<SqsEvent>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_EQ(d.event.records.size(), 2u);
       EXPECT_EQ(d.event.records[1].message_id, "2e1424d4-f796-459a-8184-9c92662be6da");
       // The count is compared as text because the attributes are a map of texts; a number there
       // is refused, as WrongShapesAreRefusedWithTheMember shows.
       EXPECT_EQ(d.event.records[0].attributes.find("ApproximateReceiveCount"), "1");
       EXPECT_EQ(d.event.records[0].message_attributes.find("myAttribute")->string_value,
                 "myValue");
       EXPECT_EQ(d.event.records[0].message_attributes.find("myAttribute")->data_type, "String");
       EXPECT_TRUE(d.event.records[1].message_attributes.empty());
       return d.encoded;
     }},
    {"sns",
     [](const boost::json::value& json) {
       auto d = decode<SnsEvent>(json);
       EXPECT_TRUE(d.ok) << d.error;
       // With at(), an empty list throws, which GoogleTest reports as a failure, where an index
       // would read past the end.
       EXPECT_EQ(d.event.records.at(0).sns.message, "Hello from SNS!");
       EXPECT_EQ(d.event.records.at(0).sns.subject, "TestInvoke");
       EXPECT_EQ(d.event.records.at(0).sns.message_attributes.find("TestBinary")->type, "Binary");
       return d.encoded;
     }},
    {"s3",
     [](const boost::json::value& json) {
       auto d = decode<S3Event>(json);
       EXPECT_TRUE(d.ok) << d.error;
       const S3Record& r = d.event.records.at(0);
       EXPECT_EQ(r.s3.bucket.name, "example-bucket");
       // S3 sends object keys URL-encoded, so a handler that needs the real key takes the decoded
       // form.
       EXPECT_EQ(r.s3.object.decoded_key(), "test/key");
       EXPECT_EQ(r.s3.object.size, 1024);
       EXPECT_EQ(r.request_parameters->source_ip_address, "127.0.0.1");
       return d.encoded;
     }},
    {"eventbridge",
     [](const boost::json::value& json) {
       // Without a type argument the detail stays JSON and is read by member name;
       // EventBridgeDetailTypedByTheHandler covers a detail with its own type.
       auto d = decode<EventBridgeEvent<>>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_EQ(d.event.detail_type, "EC2 Instance State-change Notification");
       EXPECT_EQ(d.event.detail.at("state"), "terminated");
       EXPECT_EQ(d.event.resources.size(), 1u);
       return d.encoded;
     }},
    {"scheduled",
     [](const boost::json::value& json) {
       auto d = decode<ScheduledEvent>(json);
       EXPECT_TRUE(d.ok) << d.error;
       EXPECT_EQ(d.event.detail_type, "Scheduled Event");
       EXPECT_EQ(d.event.resources[0], "arn:aws:events:us-east-2:123456789012:rule/my-schedule");
       return d.encoded;
     }},
    {"dynamodb",
     [](const boost::json::value& json) {
       auto d = decode<DynamoDbEvent>(json);
       EXPECT_TRUE(d.ok) << d.error;
       const DynamoDbRecord& modify = d.event.records.at(1);
       EXPECT_EQ(modify.event_name, "MODIFY");
       auto id = modify.dynamodb.keys.find("Id");
       EXPECT_EQ(id->type(), AttributeValue::Type::kNumber);
       // Numbers stay in the text form DynamoDB sends, so no digits are lost to a conversion.
       EXPECT_EQ(id->text(), "101");
       EXPECT_EQ(modify.dynamodb.new_image.find("Message")->text(), "This item has changed");
       EXPECT_EQ(modify.dynamodb.size_bytes, 59);
       // A record without an old image yields an empty map and is not refused.
       EXPECT_TRUE(d.event.records[0].dynamodb.old_image.empty());
       return d.encoded;
     }},
    {"kinesis",
     [](const boost::json::value& json) {
       auto d = decode<KinesisEvent>(json);
       EXPECT_TRUE(d.ok) << d.error;
       const KinesisData& k = d.event.records.at(0).kinesis;
       // Kinesis data travels as base64 in the JSON; this call returns the bytes it stands for.
       EXPECT_EQ(k.decoded_data(), "Hello, this is a test.");
       // This comparison allows a few units in the last place, but the round trip compares the
       // encoded number exactly.
       EXPECT_DOUBLE_EQ(*k.approximate_arrival_timestamp, 1545084650.987);
       return d.encoded;
     }},
};

// Each sample is parsed, decoded and checked by its row, then encoded. The encoding must be part
// of the sample, not equal to it, since the types need not carry every member. Each check runs a
// second time on the encoding, so a member that the check reads but the encoder drops fails there.
TEST(EventTypes, DocumentedSamplesRoundTrip) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(std::string(c.template_name));
    const tools::EventTemplate* t = tools::find_event_template(c.template_name);
    // Must stop the test, as the pointer is dereferenced next.
    ASSERT_NE(t, nullptr);
    const boost::json::value sample = boost::json::parse(t->json);
    const boost::json::value encoded = c.check(sample);
    EXPECT_TRUE(is_part_of(encoded, sample, "event"));
    // What was encoded decodes to the same encoding again.
    EXPECT_EQ(c.check(encoded), encoded);
  }
  // Every template has its case above.
  EXPECT_EQ(tools::event_templates().size(), std::size(kSamples));
}

// An empty message marks a document that must be accepted. Null counts as missing, while a value
// of another kind gets its own message. The path gives the index of the faulty element: in the row
// with two records the first is sound, so the message says Records[1]. The last row shows that
// unknown members are ignored.
TEST(EventTypes, WrongShapesAreRefusedWithTheMember) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "the event is not an SQS event: the document is not an object"},
      {R"({})", "the event is not an SQS event: Records is missing"},
      {R"({"Records":null})", "the event is not an SQS event: Records is missing"},
      {R"({"Records":{}})", "the event is not an SQS event: Records is not a list"},
      {R"({"Records":[{"body":"x"}]})",
       "the event is not an SQS event: Records[0].messageId is missing"},
      {R"({"Records":[{"messageId":"a","body":"x"},{"messageId":7,"body":"x"}]})",
       "the event is not an SQS event: Records[1].messageId is not a text"},
      {R"({"Records":[{"messageId":"a","body":"x","attributes":{"n":1}}]})",
       "the event is not an SQS event: Records[0].attributes is not an object of texts"},
      {R"({"Records":[{"messageId":"a","body":"x","messageAttributes":{"k":{"stringValue":"v"}}}]})",
       "the event is not an SQS event: Records[0].messageAttributes.k.dataType is missing"},
      {R"({"Records":[{"messageId":"a","body":"x","unknown":[1,2]}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Both are new for each case, so a message left by an earlier refusal cannot reach the
    // accepted document, whose message must be empty.
    SqsEvent event;
    std::string error;
    const boost::json::value json = boost::json::parse(c.json);
    EXPECT_EQ(from_json(json, event, error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    if (*c.error != '\0') {
      // The standard Boost.JSON conversion has no result to report through, so the same refusal
      // arrives as an exception.
      EXPECT_THROW(boost::json::value_to<SqsEvent>(boost::json::parse(c.json)), EventShapeError);
    }
  }
}

// One image holds an attribute of each type listed, with a list and a map that contain further
// attributes, so reading has to recurse.
TEST(EventTypes, AttributeValuesOfEveryType) {
  const boost::json::value image = boost::json::parse(R"({
    "s": {"S": "text"}, "n": {"N": "12345678901234567890123456789012345678"},
    "b": {"B": "AAEC"}, "t": {"BOOL": true}, "z": {"NULL": true},
    "ss": {"SS": ["a", "b"]}, "l": {"L": [{"S": "x"}, {"N": "1"}]},
    "m": {"M": {"inner": {"BOOL": false}}}})");
  // Boost.JSON turns a braced list into an object when every element is a pair led by a text,
  // otherwise into an array. The additional braces around the record therefore make Records a list
  // of one.
  const boost::json::value event = {
      {"Records",
       {{{"eventID", "1"}, {"eventName", "INSERT"}, {"dynamodb", {{"NewImage", image}}}}}}};
  auto d = decode<DynamoDbEvent>(event);
  ASSERT_TRUE(d.ok) << d.error;
  const AttributeMap& m = d.event.records[0].dynamodb.new_image;
  // All 38 digits survive, more than a 64-bit integer or a double could hold exactly.
  EXPECT_EQ(m.find("n")->text().size(), 38u);
  // AAEC is base64 for the bytes 0, 1 and 2. The expected text needs its length of 3, because its
  // first byte is NUL and would end it at once.
  EXPECT_EQ(m.find("b")->bytes(), std::string("\0\1\2", 3));
  EXPECT_TRUE(m.find("t")->boolean());
  EXPECT_EQ(m.find("z")->type(), AttributeValue::Type::kNull);
  EXPECT_EQ(m.find("ss")->set()[1], "b");
  EXPECT_EQ(m.find("l")->list()[1].type(), AttributeValue::Type::kNumber);
  EXPECT_FALSE(m.find("m")->map().find("inner")->boolean());
  // Looking up an absent name gives an empty result and no exception.
  EXPECT_FALSE(m.find("absent"));

  // The four faults are a value of the wrong kind, an unknown type name, two types in one
  // attribute, and a wrong value nested inside a list and a map. In each case the message names
  // only the outer map, Keys, and not the place within it.
  for (const char* bad :
       {R"({"x": {"S": 1}})", R"({"x": {"Q": "1"}})", R"({"x": {"S": "a", "N": "1"}})",
        R"({"x": {"L": [{"M": {"y": {"N": 2}}}]}})"}) {
    SCOPED_TRACE(bad);
    const boost::json::value bad_event = {{"Records",
                                           {{{"eventID", "1"},
                                             {"eventName", "INSERT"},
                                             {"dynamodb", {{"Keys", boost::json::parse(bad)}}}}}}};
    auto refused = decode<DynamoDbEvent>(bad_event);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "the event is not a DynamoDB stream event: Records[0].dynamodb.Keys is not a map of "
              "attribute values");
  }
}

// Stands for a type of the handler's own. Boost.JSON finds the two tag_invoke functions through
// argument-dependent lookup, so they must stay in the same namespace as the type.
struct OrderPlaced {
  std::string order_id;
  int quantity = 0;
};
// A missing member makes at() throw; the second half of EventBridgeDetailTypedByTheHandler relies
// on this to get its refusal.
OrderPlaced tag_invoke(boost::json::value_to_tag<OrderPlaced>, const boost::json::value& v) {
  return {boost::json::value_to<std::string>(v.at("orderId")),
          boost::json::value_to<int>(v.at("quantity"))};
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const OrderPlaced& o) {
  v = {{"orderId", o.order_id}, {"quantity", o.quantity}};
}

TEST(EventTypes, EventBridgeDetailTypedByTheHandler) {
  const boost::json::value event = {{"id", "1"},
                                    {"detail-type", "OrderPlaced"},
                                    {"source", "shop"},
                                    {"detail", {{"orderId", "o-7"}, {"quantity", 3}}}};
  auto d = decode<EventBridgeEvent<OrderPlaced>>(event);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.event.detail.order_id, "o-7");
  // Full equality, stricter than is_part_of: members the document did not give must not appear in
  // the encoding either.
  EXPECT_EQ(d.encoded, event);

  // The detail lacks orderId, so the handler type's own conversion throws, and from_json has to
  // turn that into a false result with a message.
  auto wrong = decode<EventBridgeEvent<OrderPlaced>>({{"id", "1"},
                                                      {"detail-type", "OrderPlaced"},
                                                      {"source", "shop"},
                                                      {"detail", {{"quantity", 3}}}});
  EXPECT_FALSE(wrong.ok);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the wording of the conversion error open.
  EXPECT_EQ(wrong.error.rfind("the event's detail is not what the handler takes: ", 0), 0u)
      << wrong.error;
}

// With no failures the list must still be written, as an empty array and not left out. Lambda
// reads an empty list as the whole batch having succeeded.
TEST(EventTypes, BatchResponseAlwaysListsItsFailures) {
  BatchResponse none;
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(none)), R"({"batchItemFailures":[]})");
  SqsBatchResponse some;
  some.fail("059f36b4");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(some)),
            R"({"batchItemFailures":[{"itemIdentifier":"059f36b4"}]})");
  // The SQS response is read back as the general BatchResponse, which shows that both share one
  // JSON form.
  EXPECT_EQ(boost::json::value_to<BatchResponse>(boost::json::value_from(some))
                .batch_item_failures.at(0)
                .item_identifier,
            "059f36b4");
}

}  // namespace
}  // namespace function_service::events
