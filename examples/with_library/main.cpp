// Greets the event's "name" with a message that fmt formats.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>

#include "function_service/handler.h"
#include "function_service/start.h"

using namespace function_service;

Result greet(const boost::json::value& event) {
  const boost::json::object* fields = event.if_object();
  // A non-object event leaves `fields` null and then `name` null, so it meets the same error below
  // as a missing or non-text name.
  const boost::json::value* name = fields != nullptr ? fields->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return HandlerError{"the event has no \"name\" text", "InvalidEvent"};
  }
  // Copied into a std::string, a type that fmt formats directly.
  const std::string text(name->as_string());
  return fmt::format("Hello, {}! ({} letters)", text, text.size());
}

int main() {
  start(greet);  // never returns
}
