/*
 * Decodes base64 text in groups of four sextets and encodes bytes in groups of three, both through
 * a 24-bit group held in one integer. The decoder reports a bad byte through illegal, with its
 * offset in the input; the encoder has no failure to report and only appends.
 */
#include "base/base64.h"

#include <cstdint>

namespace function_service {
namespace {

// 0..63 for alphabet bytes, -1 otherwise.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status illegal(std::size_t offset) {
  return Status::error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Status base64_decode(std::string_view text, std::string& out) {
  // `text` must not view `out`, which is emptied first; after a failure `out` holds the groups
  // decoded so far.
  out.clear();
  std::uint32_t bits = 0;
  int filled = 0;   // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  bool ended = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Tested before `ended`, so line breaks after the padding are accepted too.
    if (c == '\r' || c == '\n') continue;
    if (ended) return illegal(i);
    if (c == '=') {
      // Padding only completes a quantum that already holds two or three sextets.
      if (filled + padding < 2) return illegal(i);
      ++padding;
    } else {
      int v = sextet(c);
      if (v < 0 || padding > 0) return illegal(i);
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      ++filled;
    }
    if (filled + padding < 4) continue;
    // Moves the sextets up to where a full group has them: "TQ==" gives 19 << 6 | 16 = 1232,
    // shifted by 12 to 5046272, whose top byte is 77, 'M'.
    bits <<= 6 * padding;
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<char>(bits));
    ended = padding > 0;
    bits = 0;
    filled = 0;
    padding = 0;
  }
  // A group cut short is reported at the offset just past the input.
  if (filled + padding != 0) return illegal(text.size());
  return Status();
}

void base64_encode(std::string_view bytes, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
}

}  // namespace function_service
