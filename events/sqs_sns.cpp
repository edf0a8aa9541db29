/*
 * Describes the JSON shape of SQS and SNS events and of the batch response, which is both read and
 * written here. Each field list pairs JSON names with struct members, and an event is processed
 * from its records inwards. Message attributes are the exception to converting everything at once:
 * the at() specializations turn a single JSON value into an attribute struct when it is requested.
 * The from_json and tag_invoke functions pass whole documents to the shared helpers.
 */
#include "fields.h"
#include "function_service/events/batch_response.h"
#include "function_service/events/sns.h"
#include "function_service/events/sqs.h"

namespace function_service::events {
namespace detail {

FIELDS(SqsMessageAttribute) {
  v.opt("stringValue", m.string_value);
  v.opt("binaryValue", m.binary_value);
  v.opt("stringListValues", m.string_list_values);
  v.opt("binaryListValues", m.binary_list_values);
  v.req("dataType", m.data_type);
}

FIELDS(SnsMessageAttribute) {
  v.req("Type", m.type);
  v.req("Value", m.value);
}

// Names follow each service's own spelling, such as "eventSourceARN" here and "TopicArn" in
// SnsMessage, so do not make them uniform.
FIELDS(SqsMessage) {
  v.req("messageId", m.message_id);
  v.opt("receiptHandle", m.receipt_handle);
  v.req("body", m.body);
  v.opt("attributes", m.attributes);
  v.opt("messageAttributes", m.message_attributes);
  v.opt("md5OfBody", m.md5_of_body);
  v.opt("eventSource", m.event_source);
  v.opt("eventSourceARN", m.event_source_arn);
  v.opt("awsRegion", m.aws_region);
}

FIELDS(SqsEvent) {
  v.req("Records", m.records);
}

FIELDS(BatchItemFailure) {
  // The same list serves reading and writing, but item_identifier is not itself a string_view. The
  // writer gets a view of it, while reading goes through a local view and then assigns; if
  // constexpr compiles only the branch that suits V.
  if constexpr (std::is_same_v<V, Writer>) {
    v.req("itemIdentifier", std::string_view(m.item_identifier));
  } else {
    std::string_view id;
    v.req("itemIdentifier", id);
    m.item_identifier = id;
  }
}

FIELDS(BatchResponse) {
  v.req("batchItemFailures", m.batch_item_failures);
}

FIELDS(SnsMessage) {
  v.opt("Type", m.type);
  v.req("MessageId", m.message_id);
  v.opt("TopicArn", m.topic_arn);
  v.opt("Subject", m.subject);
  v.req("Message", m.message);
  v.opt("Timestamp", m.timestamp);
  v.opt("SignatureVersion", m.signature_version);
  v.opt("Signature", m.signature);
  v.opt("SigningCertUrl", m.signing_cert_url);
  v.opt("UnsubscribeUrl", m.unsubscribe_url);
  v.opt("MessageAttributes", m.message_attributes);
}

FIELDS(SnsRecord) {
  v.opt("EventVersion", m.event_version);
  v.opt("EventSubscriptionArn", m.event_subscription_arn);
  v.opt("EventSource", m.event_source);
  v.req("Sns", m.sns);
}

FIELDS(SnsEvent) {
  v.req("Records", m.records);
}

}  // namespace detail

// These definitions match the declarations in the headers; each attribute type needs its own,
// because the field list to apply depends on the type.
template <>
SqsMessageAttribute ObjectMap<SqsMessageAttribute>::at(const boost::json::value& v) {
  return detail::read_checked<SqsMessageAttribute>(v);
}
template <>
SnsMessageAttribute ObjectMap<SnsMessageAttribute>::at(const boost::json::value& v) {
  return detail::read_checked<SnsMessageAttribute>(v);
}

bool from_json(const boost::json::value& json, SqsEvent& out, std::string& error) {
  return detail::decode_event(json, out, error, "an SQS event");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const SqsEvent& v) {
  detail::encode_event(json, v);
}
bool from_json(const boost::json::value& json, BatchResponse& out, std::string& error) {
  return detail::decode_event(json, out, error, "a batch response");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const BatchResponse& v) {
  // Encoding has to come first: get_object() needs json to be an object already, and emplace()
  // adds a member only when its key is absent. A list of two failures that has been written
  // therefore stays as it is, and a missing list becomes [].
  detail::encode_event(json, v);
  // An empty list still says that every item succeeded.
  json.get_object().emplace("batchItemFailures", boost::json::array());
}
bool from_json(const boost::json::value& json, SnsEvent& out, std::string& error) {
  return detail::decode_event(json, out, error, "an SNS event");
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const SnsEvent& v) {
  detail::encode_event(json, v);
}

}  // namespace function_service::events
