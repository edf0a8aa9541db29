#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace function_service {
namespace {

// For ASCII bytes: 0 when the byte is written as itself, else the letter of its short escape,
// or 'u' for the \u00xx form. Bytes from 0x80 go through UTF-8 checking.
constexpr std::array<char, 128> make_ascii_table() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr std::array<char, 128> kAscii = make_ascii_table();

// Bytes copied as they are without a second look: ASCII that needs no escape.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; ++c) t[c] = kAscii[c] == 0;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

void append_double(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Plain decimals read best for everyday magnitudes; exponents keep the rest short.
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                          : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  (void)ec;  // 64 bytes hold any shortest form in either notation
  out.append(buf, end);
}

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

// Writes a scalar; containers are handled by the caller's explicit stack.
Status append_scalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      append_integer(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, v.get_uint64());
      break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) return Status::error("json: unsupported value: NaN");
      if (std::isinf(d)) {
        return Status::error(d > 0 ? "json: unsupported value: +Inf"
                                   : "json: unsupported value: -Inf");
      }
      append_double(out, d);
      break;
    }
    case boost::json::kind::string:
      append_json_string(out, v.get_string());
      break;
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
  return Status();
}

// One open container while writing; iterative so that a deep value cannot exhaust the stack.
struct OpenContainer {
  const boost::json::value* next = nullptr;  // arrays
  const boost::json::value* end = nullptr;
  const boost::json::key_value_pair* next_member = nullptr;  // objects
  const boost::json::key_value_pair* end_member = nullptr;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t run = 0;  // start of the pending bytes that need no escape
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(text.data() + run, upto - run); };
  for (;;) {
    while (i < n && kPlain[p[i]]) ++i;
    if (i == n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      const char e = kAscii[b];
      flush(i);
      if (e == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
        out.append(esc, 6);
      } else {
        const char esc[2] = {'\\', e};
        out.append(esc, 2);
      }
      run = ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some JavaScript readers.
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush(i);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush(n);
  out += '"';
}

Status append_json_value(std::string& out, const boost::json::value& value) {
  std::vector<OpenContainer> stack;
  const boost::json::value* v = &value;
  for (;;) {
    if (const auto* a = v->if_array()) {
      if (a->empty()) {
        out += "[]";
      } else {
        out += '[';
        stack.push_back(OpenContainer{a->begin() + 1, a->end(), nullptr, nullptr});
        v = a->begin();
        continue;
      }
    } else if (const auto* o = v->if_object()) {
      if (o->empty()) {
        out += "{}";
      } else {
        out += '{';
        append_json_string(out, o->begin()->key());
        out += ':';
        stack.push_back(OpenContainer{nullptr, nullptr, o->begin() + 1, o->end()});
        v = &o->begin()->value();
        continue;
      }
    } else {
      Status s = append_scalar(out, *v);
      if (!s.ok()) return s;
    }
    // A value is complete: move to the next sibling, closing finished containers.
    v = nullptr;
    while (!stack.empty()) {
      OpenContainer& top = stack.back();
      if (top.end_member != nullptr) {
        if (top.next_member != top.end_member) {
          out += ',';
          append_json_string(out, top.next_member->key());
          out += ':';
          v = &top.next_member->value();
          ++top.next_member;
          break;
        }
        out += '}';
      } else {
        if (top.next != top.end) {
          out += ',';
          v = top.next;
          ++top.next;
          break;
        }
        out += ']';
      }
      stack.pop_back();
    }
    if (v == nullptr) return Status();
  }
}

}  // namespace function_service
