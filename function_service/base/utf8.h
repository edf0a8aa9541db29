// UTF-8 as the runtime reads and writes it. A valid sequence is the shortest form of a code
// point up to U+10FFFF that is not a surrogate; anything else (overlong forms, encoded
// surrogates, stray continuation bytes, a sequence cut off by the end) is not one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace function_service {

// The length of the valid sequence that starts `s` (1 for ASCII), storing its code point in
// `code`; 0 when `s` is empty or does not start with a valid sequence.
inline std::size_t utf8_sequence(std::string_view s, char32_t& code) {
  if (s.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(0);
  const auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  if (b < 0x80) {
    code = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    code = static_cast<char32_t>((b & 0x1F) << 6 | (at(1) & 0x3F));
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // E0 excludes overlong forms, ED the encoded surrogates.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    code = static_cast<char32_t>((b & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F));
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 excludes overlong forms, F4 anything above U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    code = static_cast<char32_t>((b & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                 (at(3) & 0x3F));
    return 4;
  }
  return 0;
}

// Appends the UTF-8 form of a code point up to U+10FFFF; the caller keeps surrogates out.
inline void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace function_service
