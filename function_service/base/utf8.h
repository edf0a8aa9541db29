// UTF-8 as the runtime reads and writes it. A valid sequence is the shortest form of a code
// point up to U+10FFFF that is not a surrogate; anything else (overlong forms, encoded
// surrogates, stray continuation bytes, a sequence cut off by the end) is not one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace function_service {

// The length of the valid sequence at `p` (1 for ASCII), reading at most `left` bytes; 0 when
// `left` is 0 or the bytes there are not a valid sequence.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  if (left == 0) return 0;
  const unsigned char b = p[0];
  const auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // E0 excludes overlong forms, ED the encoded surrogates.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 excludes overlong forms, F4 anything above U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// True when the whole of `s` is valid sequences (so an empty text is).
inline bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The same for the start of `s`, storing the sequence's code point in `code`.
inline std::size_t utf8_sequence(std::string_view s, char32_t& code) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = utf8_sequence_length(p, s.size());
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  if (n == 0) return 0;
  char32_t c = p[0] & kLeadBits[n];
  for (std::size_t i = 1; i < n; ++i) c = c << 6 | (p[i] & 0x3F);
  code = c;
  return n;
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
