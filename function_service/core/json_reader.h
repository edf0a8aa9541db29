// Reading JSON text without recursion, so documents nested thousands deep are safe on small
// thread stacks. check_json settles well-formedness of the whole text first; JsonCursor then
// walks text that check_json accepted and does no checking of its own.
// Invalid UTF-8 inside strings is accepted and kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

// Arrays and objects nested deeper than this make a text malformed.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Ok when `text` is exactly one JSON value, with optional white space around it.
Status check_json(std::string_view text);

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view json_kind_name(JsonKind kind);

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view checked_text) : text_(checked_text) {}

  // The kind of the value at the cursor.
  JsonKind peek();
  // Moves past the value at the cursor, however deep.
  void skip_value();
  // Replaces `out` with the decoded string value at the cursor and moves past it.
  void read_string(std::string& out);

  // The value at the cursor is an object: moves inside it.
  void enter_object();
  // Inside an object: reads the next member's name into `key` and stops at its value (which
  // the caller must read or skip); false, having left the object, when no member is left.
  bool next_member(std::string& key);

 private:
  void skip_space();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace function_service
