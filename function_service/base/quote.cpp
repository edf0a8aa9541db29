/*
 * Both public functions pass their bytes to append_escaped, which consumes the view from the front
 * and appends each piece to the output, either unchanged or as an escape. It decodes non-ASCII
 * sequences with utf8_sequence and asks non_printing about the code point; ASCII bytes go through
 * a chain of tests where the first match wins.
 */
#include "base/quote.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace function_service {
namespace {

// Code points at or past U+00A0 that print nothing: the non-ASCII spaces and the line and
// paragraph separators, format characters (bidirectional overrides among them), private use
// and noncharacters. Unassigned code points are left as they are.
bool non_printing(unsigned code) {
  // Sorted and without overlaps, as the early return in the loop below relies on it; a new range
  // must go in its place.
  static constexpr struct {
    unsigned first, last;
  } kRanges[] = {
      {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},    {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},    {0x08e2, 0x08e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xe000, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  // The mask ignores the plane and the lowest bit: 0x1ffff & 0xfffe is 0xfffe.
  if ((code & 0xfffe) == 0xfffe) return true;  // U+FFFE, U+FFFF and their kin in every plane
  for (const auto& r : kRanges) {
    if (code < r.first) return false;
    if (code <= r.last) return true;
  }
  return false;
}

// `quoting`: '"' and '\' escaped too.
void append_escaped(std::string& out, std::string_view bytes, bool quoting, bool keep_tabs) {
  while (!bytes.empty()) {
    unsigned char c = static_cast<unsigned char>(bytes.front());
    if (c >= 0x80) {
      char32_t code = 0;
      const std::size_t n = utf8_sequence(bytes, code);
      if (n == 0) {
        // Only the first byte is dropped and the next one is tried afresh, so valid text after a
        // broken sequence survives.
        out += "\\x";
        append_hex_byte(out, c);
        bytes.remove_prefix(1);
      } else {
        if (code < 0xa0 || non_printing(code)) {  // C1 controls among them
          const int digits = code < 0x10000 ? 4 : 8;
          out += code < 0x10000 ? "\\u" : "\\U";
          for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            out += kHexDigits[(code >> shift) & 15];
          }
        } else {
          out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
      }
      continue;
    }
    bytes.remove_prefix(1);
    if ((c == '"' || c == '\\') && quoting) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\t' && keep_tabs) {
      out += '\t';
      continue;
    }
    // `continue` here goes on with the outer loop; only `default` reaches the test below the
    // switch.
    switch (c) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      append_hex_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  append_escaped(out, bytes, true, false);
  out += '"';
  return out;
}

// Since backslashes stay single, a newline and the two characters \n come out alike: the result is
// for display, not for reading back.
std::string printable(std::string_view bytes, bool keep_tabs) {
  std::string out;
  out.reserve(bytes.size());
  append_escaped(out, bytes, false, keep_tabs);
  return out;
}

}  // namespace function_service
