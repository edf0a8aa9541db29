// The partial batch response of SQS, Kinesis and DynamoDB Streams sources: the items to retry
// (message IDs for SQS, sequence numbers for streams). An empty list means all succeeded.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <string>
#include <vector>

#include "function_service/events/json_view.h"

namespace function_service::events {

struct BatchItemFailure {
  std::string item_identifier;
};

struct BatchResponse {
  std::vector<BatchItemFailure> batch_item_failures;

  void fail(std::string_view item_identifier) {
    batch_item_failures.push_back({std::string(item_identifier)});
  }
};

bool from_json(const boost::json::value& json, BatchResponse& out, std::string& error);
// Always writes "batchItemFailures", empty or not, as the service expects.
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const BatchResponse& v);
inline BatchResponse tag_invoke(boost::json::value_to_tag<BatchResponse>,
                                const boost::json::value& json) {
  return detail::convert_or_throw<BatchResponse>(json);
}

}  // namespace function_service::events
