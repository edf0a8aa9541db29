// Hexadecimal digits, written and read. Written digits are lower case unless a caller's format
// asks for capitals (percent-encoding); read digits may be either.
#pragma once

#include <cstdint>
#include <string>

namespace function_service {

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two lower-case digits of a byte.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  const char digits[2] = {kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
  out.append(digits, 2);
}

// Appends "0x" and the lower-case digits of `value`, without leading zeros ("0x0" for zero).
inline void append_hex_number(std::string& out, std::uintmax_t value) {
  char buf[2 * sizeof value];
  char* p = buf + sizeof buf;
  do {
    *--p = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "0x";
  out.append(p, buf + sizeof buf);
}

}  // namespace function_service
