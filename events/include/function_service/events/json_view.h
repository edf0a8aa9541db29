// Views into a parsed event, and the conversions every event type shares.
//
// An event type's texts and maps are views into the boost::json::value it was decoded from, so
// decoding copies and allocates nothing the handler does not read: the value must outlive the
// event (a handler taking an event type is given one that does). Types a handler builds to
// return (responses) own their texts.
//
// Each event type T converts both ways through Boost.JSON (value_to<T>, value_from) and has a
// from_json(json, T&, error) that reports a document of the wrong shape as a message instead of
// an exception; members that are absent or null are std::nullopt (or empty views), unknown
// members are ignored, a required one missing is a failure that names it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace function_service::events {

// Names to texts (headers, query parameters, attributes), read in place.
class TextMap {
 public:
  TextMap() = default;
  // REQUIRES: every member of `object` is a text (decoding checks it).
  explicit TextMap(const boost::json::object* object) : object_(object) {}

  bool empty() const { return object_ == nullptr || object_->empty(); }
  std::size_t size() const { return object_ == nullptr ? 0 : object_->size(); }
  // The text under `name`, matched exactly.
  std::optional<std::string_view> find(std::string_view name) const;
  // The text under `name`, matched regardless of ASCII letter case (HTTP header names).
  std::optional<std::string_view> find_ignoring_case(std::string_view name) const;
  // Calls f(name, text) for each member, in the document's order.
  template <class F>
  void for_each(F&& f) const {
    if (object_ == nullptr) return;
    for (const auto& member : *object_) {
      f(std::string_view(member.key()), std::string_view(member.value().get_string()));
    }
  }
  const boost::json::object* json() const { return object_; }

 private:
  const boost::json::object* object_ = nullptr;  // every member a text
};

// A list of texts, read in place.
class TextList {
 public:
  TextList() = default;
  // REQUIRES: every element of `array` is a text.
  explicit TextList(const boost::json::array* array) : array_(array) {}

  bool empty() const { return array_ == nullptr || array_->empty(); }
  std::size_t size() const { return array_ == nullptr ? 0 : array_->size(); }
  // REQUIRES: i < size().
  std::string_view operator[](std::size_t i) const { return (*array_)[i].get_string(); }
  const boost::json::array* json() const { return array_; }

 private:
  const boost::json::array* array_ = nullptr;  // every element a text
};

// Names to lists of texts (multi-value headers and query parameters), read in place.
class TextListMap {
 public:
  TextListMap() = default;
  // REQUIRES: every member of `object` is a list of texts.
  explicit TextListMap(const boost::json::object* object) : object_(object) {}

  bool empty() const { return object_ == nullptr || object_->empty(); }
  std::size_t size() const { return object_ == nullptr ? 0 : object_->size(); }
  TextList find(std::string_view name) const;
  TextList find_ignoring_case(std::string_view name) const;
  template <class F>
  void for_each(F&& f) const {
    if (object_ == nullptr) return;
    for (const auto& member : *object_) {
      f(std::string_view(member.key()), TextList(&member.value().get_array()));
    }
  }
  const boost::json::object* json() const { return object_; }

 private:
  const boost::json::object* object_ = nullptr;  // every member a list of texts
};

// Names to objects of a type of their own (SQS message attributes, ...), read in place: each is
// decoded when asked for, decoding the event having checked them all.
template <class T>
class ObjectMap {
 public:
  ObjectMap() = default;
  // REQUIRES: every member of `object` decodes as a T.
  explicit ObjectMap(const boost::json::object* object) : object_(object) {}

  bool empty() const { return object_ == nullptr || object_->empty(); }
  std::size_t size() const { return object_ == nullptr ? 0 : object_->size(); }
  std::optional<T> find(std::string_view name) const {
    if (object_ == nullptr) return std::nullopt;
    const boost::json::value* v = object_->if_contains(name);
    if (v == nullptr) return std::nullopt;
    return at(*v);
  }
  // Calls f(name, value) for each member, in the document's order.
  template <class F>
  void for_each(F&& f) const {
    if (object_ == nullptr) return;
    for (const auto& member : *object_) f(std::string_view(member.key()), at(member.value()));
  }
  const boost::json::object* json() const { return object_; }

 private:
  static T at(const boost::json::value& v);  // defined by the library for each T it uses

  const boost::json::object* object_ = nullptr;
};

// A part of the event kept as JSON (an authorizer's claims, an identity), read in place.
class JsonView {
 public:
  JsonView() = default;
  explicit JsonView(const boost::json::value* value) : value_(value) {}

  explicit operator bool() const { return value_ != nullptr; }
  // REQUIRES: *this is true.
  const boost::json::value& operator*() const { return *value_; }
  const boost::json::value* operator->() const { return value_; }
  const boost::json::value* get() const { return value_; }

 private:
  const boost::json::value* value_ = nullptr;
};

// Thrown by value_to<T> for an event type T when the document has the wrong shape; from_json
// reports the same message without throwing.
class EventShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An event decoded from a temporary document would point into freed memory.
template <class T>
bool from_json(boost::json::value&& json, T& out, std::string& error) = delete;

namespace detail {
template <class T>
T convert_or_throw(const boost::json::value& json) {
  T out;
  std::string error;
  if (!from_json(json, out, error)) throw EventShapeError(error);
  return out;
}
}  // namespace detail

}  // namespace function_service::events
