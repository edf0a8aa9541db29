// An SQS consumer that reports a partial batch failure: the messages it could not process are
// received again, the others are deleted (the event source mapping needs
// ReportBatchItemFailures).
#include <boost/json.hpp>

#include "function_service/events/sqs.h"
#include "function_service/log.h"
#include "function_service/start.h"

using namespace function_service;

events::SqsBatchResponse handle(const events::SqsEvent& event, const Context&) {
  events::SqsBatchResponse response;
  for (const events::SqsMessage& message : event.records) {
    boost::system::error_code ec;
    boost::json::value order = boost::json::parse(message.body, ec);
    if (ec || !order.is_object()) {
      log_line("message " + std::string(message.message_id) + " is not an order");
      response.fail(message.message_id);
    }
  }
  return response;
}

int main() {
  start(handle);  // never returns
}
