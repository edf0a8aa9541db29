/*
 * Checks JSON text in one pass and then decodes it in place with a cursor. The checker replaces
 * recursion with a depth count and one bit per open level: value() goes down to the next complete
 * value, and run() then closes levels or steps to the next element. The cursor reads bytes with
 * almost no bounds or syntax tests, so it must only be given text that passed check_json. Its
 * callers drive it in order: enter an object, take a member's name, then read or skip that
 * member's value before asking for the next.
 */
#include "core/json_reader.h"

#include <bitset>
#include <cstdint>

#include "base/hex.h"
#include "base/utf8.h"

namespace function_service {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only visible ASCII is shown as itself; a space becomes "byte 0x20", and control bytes cannot
// break up the error message.
std::string describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("character '") + c + "'";
  std::string text = "byte 0x";
  append_hex_byte(text, b);
  return text;
}

// For [1,{"a":2}] value() opens the array and reads 1; run() takes the comma; value() opens the
// object and reads 2; run() then closes both levels and finds the end of the text.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  Status run() {
    for (;;) {
      Status s = value();
      if (!s.ok()) return s;
      // After a complete value: close containers or move on to the next element.
      for (;;) {
        skip_space();
        if (depth_ == 0) {
          if (pos_ == text_.size()) return Status();
          return fail("after top-level value");
        }
        if (pos_ == text_.size()) return fail("");
        const char c = text_[pos_];
        if (object_[depth_ - 1]) {
          if (c == ',') {
            ++pos_;
            s = member_name();
            if (!s.ok()) return s;
            break;
          }
          if (c != '}') return fail("after object member");
        } else {
          // Going back to value() after the comma refuses [1,] because ']' begins no value. In an
          // object, member_name() refuses {"a":1,} in the same way.
          if (c == ',') {
            ++pos_;
            break;
          }
          if (c != ']') return fail("after array element");
        }
        ++pos_;
        --depth_;
      }
    }
  }

 private:
  // Reads one value up to the point where it is complete or its first element or member value
  // is complete, opening containers (and reading first member names) on the way.
  Status value() {
    for (;;) {
      skip_space();
      if (pos_ == text_.size()) return fail("");
      const char c = text_[pos_];
      if (c == '"') return string();
      if (c == '-' || is_digit(c)) return number();
      if (c == 't') return literal("true");
      if (c == 'f') return literal("false");
      if (c == 'n') return literal("null");
      if (c != '[' && c != '{') return fail("looking for beginning of value");
      // Tested before the level is opened, which keeps the index into object_ in range; exactly
      // kMaxJsonDepth levels still pass.
      if (depth_ == kMaxJsonDepth) {
        return Status::error("json: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                             " levels at offset " + std::to_string(pos_));
      }
      const bool is_object = c == '{';
      object_[depth_++] = is_object;
      ++pos_;
      skip_space();
      const char close = is_object ? '}' : ']';
      // An empty container is complete here. Going round again would refuse its closing bracket as
      // the start of a value.
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        --depth_;
        return Status();
      }
      if (is_object) {
        Status s = member_name();
        if (!s.ok()) return s;
      }
      // The first element or member value: go round again.
    }
  }

  Status member_name() {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '"')
      return fail("looking for beginning of object key");
    Status s = string();
    if (!s.ok()) return s;
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != ':') return fail("after object key");
    ++pos_;
    return Status();
  }

  Status string() {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return Status();
      }
      // The cast matters where char is signed: bytes from 0x80 would be negative there and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ == text_.size()) return fail("");
      const char e = text_[pos_];
      if (e == 'u') {
        // pos_ stays on the 'u' while its four digits are tested, and moves only on failure, so
        // that the error names the offending byte.
        for (int i = 1; i <= 4; ++i) {
          if (pos_ + i >= text_.size()) {
            pos_ = text_.size();
            return fail("");
          }
          if (hex_digit_value(text_[pos_ + i]) < 0) {
            pos_ += i;
            return fail("in \\u hexadecimal character escape");
          }
        }
        pos_ += 5;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return fail("in string escape code");
      }
      ++pos_;
    }
    return fail("");
  }

  Status number() {
    if (text_[pos_] == '-') ++pos_;
    if (pos_ == text_.size()) return fail("");
    // A leading zero ends the integer part: in "01" the number is 0, and run() then refuses the
    // '1'.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (is_digit(text_[pos_])) {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
      return fail("in numeric literal");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      Status s = digits();
      if (!s.ok()) return s;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      Status s = digits();
      if (!s.ok()) return s;
    }
    return Status();
  }

  // At least one digit is required, which is what refuses "1.x" and "1e+x".
  Status digits() {
    if (pos_ == text_.size()) return fail("");
    if (!is_digit(text_[pos_])) return fail("in numeric literal");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return Status();
  }

  // Moving byte by byte puts the error at the first mismatch: "nul!" fails at offset 3, expecting
  // 'l'. Bytes after the word are left to run(), which refuses "nullx".
  Status literal(std::string_view word) {
    for (char w : word) {
      if (pos_ == text_.size()) return fail("");
      if (text_[pos_] != w)
        return fail("in literal " + std::string(word) + " (expecting '" + w + "')");
      ++pos_;
    }
    return Status();
  }

  // At the end of the text the message is fixed and the place is ignored, which is why callers
  // there pass an empty one.
  Status fail(const std::string& where) const {
    if (pos_ >= text_.size()) return Status::error("json: unexpected end of input");
    return Status::error("json: invalid " + describe(text_[pos_]) + " at offset " +
                         std::to_string(pos_) + " " + where);
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Bits at depth_ and above are stale; opening a level overwrites its bit.
  std::bitset<kMaxJsonDepth> object_;  // per open level: object (else array)
};

}  // namespace

Status check_json(std::string_view text) {
  return Checker(text).run();
}

std::string_view json_kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

void JsonCursor::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// The first byte settles the kind, since the text is already checked; what remains for the default
// is '-' or a digit. A value must be at the cursor, as the end is not tested.
JsonKind JsonCursor::peek() {
  skip_space();
  switch (text_[pos_]) {
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case '"':
      return JsonKind::kString;
    case '[':
      return JsonKind::kArray;
    case '{':
      return JsonKind::kObject;
    default:
      return JsonKind::kNumber;
  }
}

void JsonCursor::skip_value() {
  skip_space();
  std::size_t depth = 0;
  // The body runs at least once, so a scalar at depth 0 is consumed too; a container goes on until
  // its own bracket brings depth back to 0.
  do {
    const char c = text_[pos_];
    // Strings are passed whole so that brackets inside them, as in {"a":"]"}, do not change depth.
    // A backslash takes the next byte with it, so an escaped quote does not end the string.
    if (c == '"') {
      ++pos_;
      while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
      ++pos_;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++pos_;
    } else if (c == ']' || c == '}') {
      --depth;
      ++pos_;
    } else if (depth > 0) {
      ++pos_;  // separators, white space and scalar bytes inside a container
    } else {
      // Stops before the delimiter, leaving a ',' or '}' for next_member().
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' &&
             text_[pos_] != ']' && text_[pos_] != '}') {
        ++pos_;
      }
    }
  } while (depth > 0);
}

void JsonCursor::read_string(std::string& out) {
  out.clear();
  skip_space();
  ++pos_;  // opening quote
  for (;;) {
    const char c = text_[pos_];
    if (c == '"') break;
    if (c != '\\') {
      // Copies the stretch up to the next quote or backslash in one append; raw bytes, valid UTF-8
      // or not, go through unchanged.
      std::size_t end = pos_ + 1;
      while (text_[end] != '"' && text_[end] != '\\') ++end;
      out.append(text_.data() + pos_, end - pos_);
      pos_ = end;
      continue;
    }
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&](std::size_t at) {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) v = v * 16 + hex_digit_value(text_[at + i]);
          return v;
        };
        std::uint32_t cp = hex4(pos_);
        pos_ += 4;
        // A high surrogate joins with a low one escaped right after it: D83D and DE00 give 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
            text_[pos_ + 1] == 'u') {
          const std::uint32_t low = hex4(pos_ + 2);
          // Otherwise pos_ stays before the second escape, which the loop then decodes by itself:
          // D83D followed by 0041 gives U+FFFD and 'A'.
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          }
        }
        // A surrogate without its partner stands for no character.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += e;
        break;
    }
  }
  ++pos_;  // closing quote
}

void JsonCursor::enter_object() {
  skip_space();
  ++pos_;
}

// The previous value must have been consumed, so that the cursor stands at ',' or '}'. Repeated
// names are not merged: each is returned in text order.
bool JsonCursor::next_member(std::string& key) {
  skip_space();
  // There is no comma before the first member, so it is optional here; check_json has already
  // refused misplaced ones.
  if (text_[pos_] == ',') {
    ++pos_;
    skip_space();
  }
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  read_string(key);
  skip_space();
  ++pos_;  // ':'
  return true;
}

}  // namespace function_service
