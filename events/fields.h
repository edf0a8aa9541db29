// One list of members per event type, read by Reader and written by Writer, so that decoding
// and encoding cannot drift apart. A type's list is a FIELDS(Type) function template:
//   FIELDS(SqsMessage) { v.req("messageId", m.message_id); v.opt("body", m.body); }
// Reader keeps the first failure with the path to its member and then reads nothing more.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "function_service/events/dynamodb.h"
#include "function_service/events/json_view.h"

namespace function_service::events::detail {

#define FIELDS(Type)                                  \
  template <class V, class M>                         \
  requires std::same_as<std::remove_const_t<M>, Type> \
  void fields(V& v, M& m)

// Where a member sits in the document: a chain through the caller's stack frames, turned into
// text only for a failure.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;
  std::size_t index = static_cast<std::size_t>(-1);  // set for a list element
};

std::string describe(const Path* path);

class Reader {
 public:
  Reader(const boost::json::object& object, const Path* path, std::string& fault)
      : object_(object), path_(path), fault_(fault) {}

  void req(std::string_view name, std::string_view& out) { text(name, &out, nullptr); }
  void opt(std::string_view name, std::optional<std::string_view>& out) {
    text(name, nullptr, &out);
  }
  void req(std::string_view name, std::int64_t& out);
  void opt(std::string_view name, std::optional<std::int64_t>& out);
  void opt(std::string_view name, std::optional<double>& out);
  void opt(std::string_view name, std::optional<bool>& out);
  void opt(std::string_view name, TextMap& out);
  void opt(std::string_view name, TextList& out);
  void opt(std::string_view name, TextListMap& out);
  void opt(std::string_view name, JsonView& out);
  void opt(std::string_view name, AttributeMap& out);  // dynamodb.cpp

  template <class T>
  void req(std::string_view name, T& out) {
    if (const boost::json::value* v = member(name, true)) nested(name, *v, out);
  }
  template <class T>
  void opt(std::string_view name, ObjectMap<T>& out) {
    const boost::json::value* v = member(name, false);
    if (v == nullptr) return;
    const boost::json::object* object = v->if_object();
    if (object == nullptr) return fail(name, "is not an object");
    const Path here{path_, name};
    for (const auto& member : *object) {
      const Path entry{&here, member.key()};
      T checked;
      read(member.value(), &entry, fault_, checked);
      if (failed()) return;
    }
    out = ObjectMap<T>(object);
  }
  template <class T>
  void opt(std::string_view name, std::optional<T>& out) {
    if (const boost::json::value* v = member(name, false)) nested(name, *v, out.emplace());
  }
  template <class T>
  void req(std::string_view name, std::vector<T>& out) {
    if (const boost::json::value* v = member(name, true)) list(name, *v, out);
  }
  template <class T>
  void opt(std::string_view name, std::vector<T>& out) {
    if (const boost::json::value* v = member(name, false)) list(name, *v, out);
  }

  bool failed() const { return !fault_.empty(); }
  // Records a failure of the member `name` (empty: of this object), unless one is recorded.
  void fail(std::string_view name, std::string_view what);

  // Reads a whole object of type T at `path`.
  template <class T>
  static void read(const boost::json::value& json, const Path* path, std::string& fault, T& out) {
    const boost::json::object* object = json.if_object();
    if (object == nullptr) {
      if (fault.empty()) fault = describe_or_event(path) + " is not an object";
      return;
    }
    Reader reader(*object, path, fault);
    fields(reader, out);
  }

 private:
  static std::string describe_or_event(const Path* path);
  // The member's value, null when absent, null in the document or after a failure.
  const boost::json::value* member(std::string_view name, bool required);
  void text(std::string_view name, std::string_view* required,
            std::optional<std::string_view>* opt);

  template <class T>
  void nested(std::string_view name, const boost::json::value& v, T& out) {
    const Path here{path_, name};
    read(v, &here, fault_, out);
  }
  template <class T>
  void list(std::string_view name, const boost::json::value& v, std::vector<T>& out) {
    const boost::json::array* array = v.if_array();
    if (array == nullptr) return fail(name, "is not a list");
    out.resize(array->size());
    for (std::size_t i = 0; i < array->size() && !failed(); ++i) {
      const Path here{path_, name, i};
      read((*array)[i], &here, fault_, out[i]);
    }
  }

  const boost::json::object& object_;
  const Path* path_;
  std::string& fault_;
  // Where the next member is looked for first: members mostly come in the documented order,
  // which the FIELDS lists follow, so most look-ups compare one key.
  std::size_t next_ = 0;
};

class Writer {
 public:
  explicit Writer(boost::json::object& object) : object_(object) {}

  void req(std::string_view name, std::string_view v) { object_[name] = v; }
  void opt(std::string_view name, const std::optional<std::string_view>& v) {
    if (v) object_[name] = *v;
  }
  void req(std::string_view name, std::int64_t v) { object_[name] = v; }
  void opt(std::string_view name, const std::optional<std::int64_t>& v) {
    if (v) object_[name] = *v;
  }
  void opt(std::string_view name, const std::optional<double>& v) {
    if (v) object_[name] = *v;
  }
  void opt(std::string_view name, const std::optional<bool>& v) {
    if (v) object_[name] = *v;
  }
  void opt(std::string_view name, const TextMap& v) {
    if (v.json() != nullptr) object_[name] = *v.json();
  }
  void opt(std::string_view name, const TextList& v) {
    if (v.json() != nullptr) object_[name] = *v.json();
  }
  void opt(std::string_view name, const TextListMap& v) {
    if (v.json() != nullptr) object_[name] = *v.json();
  }
  void opt(std::string_view name, const JsonView& v) {
    if (v) object_[name] = *v;
  }
  template <class T>
  void opt(std::string_view name, const ObjectMap<T>& v) {
    if (v.json() != nullptr) object_[name] = *v.json();
  }
  void opt(std::string_view name, const AttributeMap& v) {
    if (v.json() != nullptr) object_[name] = *v.json();
  }

  template <class T>
  void req(std::string_view name, const T& v) {
    write(v, object_[name].emplace_object());
  }
  template <class T>
  void opt(std::string_view name, const std::optional<T>& v) {
    if (v) write(*v, object_[name].emplace_object());
  }
  template <class T>
  void req(std::string_view name, const std::vector<T>& v) {
    boost::json::array& array = object_[name].emplace_array();
    array.reserve(v.size());
    for (const T& element : v) write(element, array.emplace_back(nullptr).emplace_object());
  }
  template <class T>
  void opt(std::string_view name, const std::vector<T>& v) {
    if (!v.empty()) req(name, v);
  }

  template <class T>
  static void write(const T& v, boost::json::object& out) {
    Writer writer(out);
    fields(writer, v);
  }

 private:
  boost::json::object& object_;
};

// A value already checked by decoding, decoded again on demand.
template <class T>
T read_checked(const boost::json::value& json) {
  std::string fault;
  T out;
  Reader::read(json, nullptr, fault, out);
  return out;
}

// from_json and value_from for a type with a FIELDS list.
template <class T>
bool decode_event(const boost::json::value& json, T& out, std::string& error,
                  std::string_view what) {
  out = T();
  error.clear();
  Reader::read(json, nullptr, error, out);
  if (error.empty()) return true;
  error = "the event is not " + std::string(what) + ": " + error;
  return false;
}
template <class T>
void encode_event(boost::json::value& json, const T& v) {
  Writer::write(v, json.emplace_object());
}

}  // namespace function_service::events::detail
