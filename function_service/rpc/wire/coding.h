// Byte-level coding of the record wire format.
//
// Unsigned integer: a value below 128 is one byte; a larger value is one byte holding 256 minus
// the number of bytes that follow (1 to 8), then the value's significant bytes, most significant
// first (256 is FE 01 00). Signed integer: sent as an unsigned integer, twice the value when it is
// 0 or more, twice its bitwise complement plus 1 when negative (65 is FF 82, -65 is FF 81).
// String: its length as an unsigned integer, then its bytes.
//
// put_* append to a string; write_uint writes to room already made, uint_size bytes of it. get_*
// decode from [p, limit): on success they store the value and return the position just past it;
// they return nullptr rather than read past `limit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace function_service {

// The multi-byte form of put_uint, for values of 128 and above.
void put_long_uint(std::string& out, std::uint64_t value);

// The bytes of `value` as an unsigned integer (1 to 9).
inline std::size_t uint_size(std::uint64_t value) {
  return value < 128 ? 1 : 9 - static_cast<std::size_t>(__builtin_clzll(value)) / 8;
}

// Writes `value` at `p`, which has room for uint_size(value) bytes; returns the end.
inline char* write_uint(char* p, std::uint64_t value) {
  if (value < 128) {
    *p = static_cast<char>(value);
    return p + 1;
  }
  const std::size_t n = uint_size(value) - 1;
  *p = static_cast<char>(256 - n);
  for (std::size_t i = n; i > 0; --i, value >>= 8) p[i] = static_cast<char>(value & 0xff);
  return p + n + 1;
}

// The unsigned integer a signed one is sent as.
inline std::uint64_t zigzag(std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  return value < 0 ? (~u << 1) | 1 : u << 1;
}

inline void put_uint(std::string& out, std::uint64_t value) {
  if (value < 128) {
    out.push_back(static_cast<char>(value));
  } else {
    put_long_uint(out, value);
  }
}

inline void put_int(std::string& out, std::int64_t value) {
  put_uint(out, zigzag(value));
}

inline void put_string(std::string& out, std::string_view value) {
  put_uint(out, value.size());
  out.append(value);
}

// The number of bytes of the unsigned integer that begins with `first` (1 to 9), or 0 when no
// integer begins so.
inline std::size_t uint_length(unsigned char first) {
  if (first < 128) return 1;
  const unsigned n = 256 - first;
  return n > 8 ? 0 : n + 1;
}

// Inline: the decoder reads every number of every message through these.
inline const char* get_uint(const char* p, const char* limit, std::uint64_t* value) {
  if (p >= limit) return nullptr;
  const auto first = static_cast<unsigned char>(*p);
  if (first < 128) {
    *value = first;
    return p + 1;
  }
  const std::size_t length = uint_length(first);
  if (length == 0 || static_cast<std::size_t>(limit - p) < length) return nullptr;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < length; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  *value = v;
  return p + length;
}

inline const char* get_int(const char* p, const char* limit, std::int64_t* value) {
  std::uint64_t u = 0;
  p = get_uint(p, limit, &u);
  if (p != nullptr) *value = static_cast<std::int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
  return p;
}

// The string views the bytes in [p, limit).
inline const char* get_string(const char* p, const char* limit, std::string_view* value) {
  std::uint64_t n = 0;
  p = get_uint(p, limit, &n);
  if (p == nullptr || n > static_cast<std::uint64_t>(limit - p)) return nullptr;
  *value = std::string_view(p, n);
  return p + n;
}

}  // namespace function_service
