// Amazon SQS: a batch of messages, and the partial batch response that names the messages to
// receive again (the event source mapping needs ReportBatchItemFailures for it).
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/events/batch_response.h"
#include "function_service/events/json_view.h"

namespace function_service::events {

struct SqsMessageAttribute {
  std::optional<std::string_view> string_value;
  std::optional<std::string_view> binary_value;  // base64
  TextList string_list_values;
  TextList binary_list_values;
  std::string_view data_type;  // "String", "Number", "Binary", or one of those with a suffix
};

template <>
SqsMessageAttribute ObjectMap<SqsMessageAttribute>::at(const boost::json::value& v);

struct SqsMessage {
  std::string_view message_id;
  std::optional<std::string_view> receipt_handle;
  std::string_view body;
  TextMap attributes;  // ApproximateReceiveCount, SentTimestamp, SenderId, ...
  ObjectMap<SqsMessageAttribute> message_attributes;
  std::optional<std::string_view> md5_of_body;
  std::optional<std::string_view> event_source;  // "aws:sqs"
  std::optional<std::string_view> event_source_arn;
  std::optional<std::string_view> aws_region;
};

struct SqsEvent {
  std::vector<SqsMessage> records;
};

// The failed messages, by message ID.
using SqsBatchResponse = BatchResponse;

bool from_json(const boost::json::value& json, SqsEvent& out, std::string& error);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const SqsEvent& v);
inline SqsEvent tag_invoke(boost::json::value_to_tag<SqsEvent>, const boost::json::value& json) {
  return detail::convert_or_throw<SqsEvent>(json);
}

}  // namespace function_service::events
