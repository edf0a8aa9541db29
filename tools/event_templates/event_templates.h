// Sample events of the sources that invoke functions, as the service's documentation shows
// them: what `local_invoke --event-template NAME` prints or sends.
#pragma once

#include <span>
#include <string_view>

namespace function_service::tools {

struct EventTemplate {
  std::string_view name;
  std::string_view description;
  std::string_view json;
};

std::span<const EventTemplate> event_templates();
// The template called `name`, or null.
const EventTemplate* find_event_template(std::string_view name);

}  // namespace function_service::tools
