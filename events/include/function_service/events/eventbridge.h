// Amazon EventBridge events, scheduled events among them. `detail` is kept as JSON, or typed by
// the handler: EventBridgeEvent<OrderPlaced> decodes it with value_to<OrderPlaced>.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "function_service/events/json_view.h"

namespace function_service::events {

// Everything but `detail`, kept out of the template so that one non-template decoder and encoder
// serve every Detail type.
struct EventBridgeEnvelope {
  std::optional<std::string_view> version;
  std::string_view id;
  std::string_view detail_type;  // "detail-type"
  std::string_view source;
  std::optional<std::string_view> account;
  std::optional<std::string_view> time;
  std::optional<std::string_view> region;
  TextList resources;
};

template <class Detail = boost::json::value>
struct EventBridgeEvent : EventBridgeEnvelope {
  // Held by value, unlike the envelope's views: with the default type it is a copy of the JSON.
  Detail detail{};
};

// An EventBridge schedule's event: detail-type "Scheduled Event", source "aws.events", the
// rule's ARN in resources, detail {}.
using ScheduledEvent = EventBridgeEvent<>;

bool from_json(const boost::json::value& json, EventBridgeEnvelope& out, std::string& error);
void tag_invoke(boost::json::value_from_tag, boost::json::value& json,
                const EventBridgeEnvelope& v);

template <class Detail>
bool from_json(const boost::json::value& json, EventBridgeEvent<Detail>& out, std::string& error) {
  // The cast selects the envelope overload; without it this template would match again and call
  // itself forever. It also runs first because get_object() below needs `json` to be an object.
  if (!from_json(json, static_cast<EventBridgeEnvelope&>(out), error)) return false;
  const boost::json::value* detail = json.get_object().if_contains("detail");
  // An absent detail is read as JSON null, so whether it is accepted depends on Detail's own
  // conversion.
  static const boost::json::value kNull;
  if (detail == nullptr) detail = &kNull;
  if constexpr (std::is_same_v<Detail, boost::json::value>) {
    out.detail = *detail;
  } else {
    // Conversions report failure by throwing; catching here keeps from_json's promise of a message
    // instead. The envelope part of `out` is already filled by then.
    try {
      out.detail = boost::json::value_to<Detail>(*detail);
    } catch (const std::exception& e) {
      error = std::string("the event's detail is not what the handler takes: ") + e.what();
      return false;
    }
  }
  return true;
}

template <class Detail>
void tag_invoke(boost::json::value_from_tag, boost::json::value& json,
                const EventBridgeEvent<Detail>& v) {
  // The envelope goes first, as it makes `json` the object that detail is then added to.
  tag_invoke(boost::json::value_from_tag(), json, static_cast<const EventBridgeEnvelope&>(v));
  // Written even when the decoded event had none: a default-typed event then gains "detail": null.
  json.get_object()["detail"] = boost::json::value_from(v.detail);
}

template <class Detail>
EventBridgeEvent<Detail> tag_invoke(boost::json::value_to_tag<EventBridgeEvent<Detail>>,
                                    const boost::json::value& json) {
  return detail::convert_or_throw<EventBridgeEvent<Detail>>(json);
}

}  // namespace function_service::events
