/*
 * Reads members of a parsed JSON object into C++ values and words the first mismatch as a path and
 * a reason. Each reading method gets its value from member(), checks the JSON kind, then stores it
 * or calls fail(). Nested Readers share one fault string by reference; once it is non-empty,
 * member() returns null and the remaining reads of a FIELDS list do nothing. Texts are stored as
 * views, so the document must outlive what was read from it.
 */
#include "fields.h"

#include <charconv>

namespace function_service::events::detail {
namespace {

// Recurses to the root first so that names come out from the outside in: "Records" with index 2,
// then "body", gives "Records[2].body".
void append_path(const Path* path, std::string& out) {
  if (path == nullptr) return;
  append_path(path->parent, out);
  if (path->parent != nullptr) out += '.';
  out += path->name;
  // The largest size_t marks a path without an index, so element 0 still prints as [0].
  if (path->index != static_cast<std::size_t>(-1)) {
    // A 64-bit index has at most 20 digits, so to_chars cannot run out of room.
    char digits[24];
    out += '[';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, path->index).ptr);
    out += ']';
  }
}

bool is_text_map(const boost::json::object& object) {
  for (const auto& member : object) {
    if (!member.value().is_string()) return false;
  }
  return true;
}

bool is_text_list(const boost::json::array& array) {
  for (const boost::json::value& element : array) {
    if (!element.is_string()) return false;
  }
  return true;
}

}  // namespace

std::string describe(const Path* path) {
  std::string out;
  append_path(path, out);
  return out;
}

std::string Reader::describe_or_event(const Path* path) {
  return path == nullptr ? std::string("the document") : describe(path);
}

void Reader::fail(std::string_view name, std::string_view what) {
  if (failed()) return;
  // Lives on this stack frame, which is enough because the path becomes text before the return.
  const Path here{path_, name};
  fault_ = describe_or_event(name.empty() ? path_ : &here);
  fault_ += ' ';
  fault_ += what;
}

const boost::json::value* Reader::member(std::string_view name, bool required) {
  if (failed()) return nullptr;
  const boost::json::value* v = nullptr;
  const boost::json::key_value_pair* first = object_.begin();
  // Tries the key at next_ before a full look-up. With keys a, b, c and a list reading a then c, c
  // misses at 1, is found at 2, and next_ becomes 3. An absent name leaves next_ where it was.
  if (next_ < object_.size() && first[next_].key() == name) {
    v = &first[next_++].value();
  } else if (auto found = object_.find(name); found != object_.end()) {
    next_ = static_cast<std::size_t>(found - first) + 1;
    v = &found->value();
  }
  // A JSON null counts as absent: an optional member stays unset and a required one "is missing".
  if (v != nullptr && !v->is_null()) return v;
  if (required) fail(name, "is missing");
  return nullptr;
}

// Exactly one of the two pointers is set; it decides both whether absence is a failure and where
// the text goes.
void Reader::text(std::string_view name, std::string_view* required,
                  std::optional<std::string_view>* opt) {
  const boost::json::value* v = member(name, required != nullptr);
  if (v == nullptr) return;
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return fail(name, "is not a text");
  if (required != nullptr) {
    *required = *s;
  } else {
    *opt = std::string_view(*s);
  }
}

void Reader::req(std::string_view name, std::int64_t& out) {
  const boost::json::value* v = member(name, true);
  if (v == nullptr) return;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    fail(name, "is not an integer");
  }
}

void Reader::opt(std::string_view name, std::optional<std::int64_t>& out) {
  if (member(name, false) == nullptr) return;
  // req() looks the name up again, through find() since next_ has moved past it. The optional is
  // engaged before the check, so after a failure it is set but meaningless.
  req(name, out.emplace());
}

void Reader::opt(std::string_view name, std::optional<double>& out) {
  const boost::json::value* v = member(name, false);
  if (v == nullptr) return;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    // Whole numbers are accepted too; beyond 2^53 they may be rounded.
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    fail(name, "is not a number");
  }
}

void Reader::opt(std::string_view name, std::optional<bool>& out) {
  const boost::json::value* v = member(name, false);
  if (v == nullptr) return;
  if (!v->is_bool()) return fail(name, "is not true or false");
  out = v->get_bool();
}

void Reader::opt(std::string_view name, TextMap& out) {
  const boost::json::value* v = member(name, false);
  if (v == nullptr) return;
  const boost::json::object* object = v->if_object();
  if (object == nullptr || !is_text_map(*object)) return fail(name, "is not an object of texts");
  out = TextMap(object);
}

void Reader::opt(std::string_view name, TextList& out) {
  const boost::json::value* v = member(name, false);
  if (v == nullptr) return;
  const boost::json::array* array = v->if_array();
  if (array == nullptr || !is_text_list(*array)) return fail(name, "is not a list of texts");
  out = TextList(array);
}

void Reader::opt(std::string_view name, TextListMap& out) {
  const boost::json::value* v = member(name, false);
  if (v == nullptr) return;
  const boost::json::object* object = v->if_object();
  bool lists = object != nullptr;
  // Stops at the first member that is not a list of texts; the flag also keeps a null object from
  // being touched.
  for (std::size_t i = 0; lists && i < object->size(); ++i) {
    const boost::json::array* array = (object->begin() + i)->value().if_array();
    lists = array != nullptr && is_text_list(*array);
  }
  if (!lists) return fail(name, "is not an object of lists of texts");
  out = TextListMap(object);
}

void Reader::opt(std::string_view name, JsonView& out) {
  if (const boost::json::value* v = member(name, false)) out = JsonView(v);
}

}  // namespace function_service::events::detail
