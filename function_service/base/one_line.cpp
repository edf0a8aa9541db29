/*
 * Copies the message byte by byte, writing control bytes as visible escapes.
 */
#include "base/one_line.h"

#include "base/hex.h"

namespace function_service {

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // As a signed char, a UTF-8 byte of 0x80 or more would be negative and pass for a control
    // byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      append_hex_byte(out, byte);
    }
  }
  return out;
}

}  // namespace function_service
