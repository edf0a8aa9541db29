/*
 * Turns an exception, or an event that is not valid JSON, into a HandlerError.
 */
#include "function_service/handler.h"

#include <boost/json/parse.hpp>
#include <typeinfo>

#include "core/type_name.h"

namespace function_service {

Result Result::from_exception(const std::exception& e) {
  // typeid on the reference names the object's dynamic class, not std::exception.
  return Result(HandlerError{e.what(), bare_type_name(typeid(e))});
}

namespace handler_detail {

HandlerError parse_event(std::string_view payload, boost::json::value& event) {
  boost::json::parse_options options;
  options.max_depth = kMaxEventDepth;
  options.allow_invalid_utf8 = true;  // texts are bytes, as everywhere else in the runtime
  boost::system::error_code ec;
  event =
      boost::json::parse(boost::json::string_view(payload.data(), payload.size()), ec, {}, options);
  // An error with empty fields tells the caller that the event was parsed.
  if (!ec) return {};
  return HandlerError{"failed to parse the event as json: " + ec.message(),
                      std::string(kInvalidEventError)};
}

}  // namespace handler_detail
}  // namespace function_service
