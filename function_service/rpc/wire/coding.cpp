/*
 * Writes and reads the variable-length integers under every message; signed numbers and string
 * lengths go through the unsigned form, so get_uint does the bounds checks for integers.
 */
#include "rpc/wire/coding.h"

namespace function_service {

void put_uint(std::string& out, std::uint64_t value) {
  if (value < 128) {
    out.push_back(static_cast<char>(value));
    return;
  }
  char bytes[8];
  int n = 0;
  // Collects bytes least significant first, to be emitted in reverse: 1000 gives E8 then 03, so n
  // is 2 and the output is FE 03 E8.
  for (std::uint64_t v = value; v != 0; v >>= 8) bytes[n++] = static_cast<char>(v & 0xff);
  out.push_back(static_cast<char>(256 - n));
  while (n > 0) out.push_back(bytes[--n]);
}

void put_int(std::string& out, std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  // The complement, unlike negation, cannot overflow: -3 becomes 5, and the lowest int64 becomes
  // all ones.
  put_uint(out, value < 0 ? (~u << 1) | 1 : u << 1);
}

void put_string(std::string& out, std::string_view value) {
  put_uint(out, value.size());
  out.append(value);
}

std::size_t uint_length(unsigned char first) {
  if (first < 128) return 1;
  const unsigned n = 256 - first;
  // F8 announces 8 bytes and FF one; 80 to F7 would announce more than 64 bits hold.
  return n > 8 ? 0 : n + 1;
}

const char* get_uint(const char* p, const char* limit, std::uint64_t* value) {
  if (p >= limit) return nullptr;
  const auto first = static_cast<unsigned char>(*p);
  const std::size_t length = uint_length(first);
  if (length == 0 || static_cast<std::size_t>(limit - p) < length) return nullptr;
  if (length == 1) {
    *value = first;
    return p + 1;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < length; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  *value = v;
  return p + length;
}

const char* get_int(const char* p, const char* limit, std::int64_t* value) {
  std::uint64_t u = 0;
  p = get_uint(p, limit, &u);
  // The low bit carries the sign: 5 gives ~2, which is -3.
  if (p != nullptr) *value = static_cast<std::int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
  return p;
}

const char* get_string(const char* p, const char* limit, std::string_view* value) {
  std::uint64_t n = 0;
  p = get_uint(p, limit, &n);
  // Compares n with the bytes left instead of computing p + n, which a huge n would carry out of
  // range.
  if (p == nullptr || n > static_cast<std::uint64_t>(limit - p)) return nullptr;
  *value = std::string_view(p, n);
  return p + n;
}

}  // namespace function_service
