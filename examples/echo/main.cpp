// An example function: the event is a JSON object and the result is its "message" member, as
// it came. An empty event, one that is not JSON, or one without that member is answered with an
// error report of type InvalidEvent.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "function_service/handler.h"
#include "function_service/start.h"

namespace {

using function_service::HandlerError;
using function_service::Result;

Result echo(std::string_view payload) {
  if (payload.empty()) return HandlerError{"empty event", "InvalidEvent"};
  boost::json::parse_options options;
  options.max_depth = function_service::kMaxEventDepth;  // as deep as the runtime's own events
  boost::system::error_code ec;
  boost::json::value event = boost::json::parse(payload, ec, {}, options);
  if (ec) return HandlerError{"event is not json: " + ec.message(), "InvalidEvent"};
  const boost::json::object* members = event.if_object();
  const boost::json::value* message = members ? members->if_contains("message") : nullptr;
  if (!message) return HandlerError{"event has no message member", "InvalidEvent"};
  return *message;
}

}  // namespace

int main() {
  static const function_service::Context base;
  function_service::start(base, function_service::make_handler(echo));
}
