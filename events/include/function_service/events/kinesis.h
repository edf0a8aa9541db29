// Amazon Kinesis Data Streams: records, their data base64-encoded as delivered and decoded on
// request.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/events/batch_response.h"
#include "function_service/events/json_view.h"

namespace function_service::events {

struct KinesisData {
  std::optional<std::string_view> kinesis_schema_version;
  std::string_view partition_key;
  std::string_view sequence_number;
  std::string_view data;                                // base64
  std::optional<double> approximate_arrival_timestamp;  // seconds since the epoch

  // The record's bytes, or nullopt when `data` is not base64.
  std::optional<std::string> decoded_data() const;
};

struct KinesisRecord {
  KinesisData kinesis;
  std::optional<std::string_view> event_source;  // "aws:kinesis"
  std::optional<std::string_view> event_version;
  std::optional<std::string_view> event_id;
  std::optional<std::string_view> event_name;
  std::optional<std::string_view> invoke_identity_arn;
  std::optional<std::string_view> aws_region;
  std::optional<std::string_view> event_source_arn;
};

struct KinesisEvent {
  std::vector<KinesisRecord> records;
};

// The failed records, by sequence number.
using KinesisBatchResponse = BatchResponse;

bool from_json(const boost::json::value& json, KinesisEvent& out, std::string& error);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const KinesisEvent& v);
inline KinesisEvent tag_invoke(boost::json::value_to_tag<KinesisEvent>,
                               const boost::json::value& json) {
  return detail::convert_or_throw<KinesisEvent>(json);
}

}  // namespace function_service::events
