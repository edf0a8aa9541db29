// Byte-level coding of the record wire format.
//
// Unsigned integer: a value below 128 is one byte; a larger value is one byte holding 256 minus
// the number of bytes that follow (1 to 8), then the value's significant bytes, most significant
// first (256 is FE 01 00). Signed integer: sent as an unsigned integer, twice the value when it is
// 0 or more, twice its bitwise complement plus 1 when negative (65 is FF 82, -65 is FF 81).
// String: its length as an unsigned integer, then its bytes.
//
// put_* append to a string. get_* decode from [p, limit): on success they store the value and
// return the position just past it; they return nullptr rather than read past `limit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace function_service {

void put_uint(std::string& out, std::uint64_t value);
void put_int(std::string& out, std::int64_t value);
void put_string(std::string& out, std::string_view value);

// The number of bytes of the unsigned integer that begins with `first` (1 to 9), or 0 when no
// integer begins so.
std::size_t uint_length(unsigned char first);

const char* get_uint(const char* p, const char* limit, std::uint64_t* value);
const char* get_int(const char* p, const char* limit, std::int64_t* value);
// The string views the bytes in [p, limit).
const char* get_string(const char* p, const char* limit, std::string_view* value);

}  // namespace function_service
