/*
 * Looks up names in JSON objects held by pointer, exactly or ignoring ASCII case, and returns
 * views into the JSON, which must therefore outlive the results.
 */
#include "function_service/events/json_view.h"

#include "base/ascii.h"

namespace function_service::events {

std::optional<std::string_view> TextMap::find(std::string_view name) const {
  if (object_ == nullptr) return std::nullopt;
  const boost::json::value* v = object_->if_contains(name);
  if (v == nullptr) return std::nullopt;
  // get_string() does not check the kind, so a TextMap may only be put over an object whose values
  // are strings.
  return std::string_view(v->get_string());
}

std::optional<std::string_view> TextMap::find_ignoring_case(std::string_view name) const {
  if (object_ == nullptr) return std::nullopt;
  // A linear scan where the first match wins: with "X-Id" before "x-id", a search for "X-ID" gives
  // the value of "X-Id".
  for (const auto& member : *object_) {
    if (equals_ignoring_ascii_case(member.key(), name)) {
      return std::string_view(member.value().get_string());
    }
  }
  return std::nullopt;
}

TextList TextListMap::find(std::string_view name) const {
  if (object_ == nullptr) return TextList();
  const boost::json::value* v = object_->if_contains(name);
  return v != nullptr ? TextList(&v->get_array()) : TextList();
}

TextList TextListMap::find_ignoring_case(std::string_view name) const {
  if (object_ == nullptr) return TextList();
  for (const auto& member : *object_) {
    if (equals_ignoring_ascii_case(member.key(), name))
      return TextList(&member.value().get_array());
  }
  return TextList();
}

}  // namespace function_service::events
