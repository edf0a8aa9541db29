// The one percent-encoder of the Runtime API client. Which bytes stay as they are is the
// caller's choice of set; every other byte becomes "%XX" with upper-case hex digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace function_service {

// Bytes a URI may not hold as such anywhere: space, '"', '<', '>', '[', '\', ']', '^', '`',
// '{', '|', '}' and non-ASCII.
bool uri_unsafe(unsigned char c);
// Bytes a path holds as they are: unreserved, sub-delims, ':', '@' and '/'.
bool path_char(unsigned char c);

enum class KeepSet {
  kUriSafe,         // all but uri_unsafe bytes
  kPathAndEscapes,  // path_char bytes and '%' (escapes already written)
};

// Appends `in` to `out`, percent-encoding every byte outside `keep`.
void append_percent_encoded(std::string_view in, KeepSet keep, std::string& out);

// `s` with the bytes from `from` on encoded for kUriSafe; a view of `s` itself when none needs
// it, else a view of `scratch`.
std::string_view percent_encoded_from(std::string_view s, std::size_t from, std::string& scratch);

}  // namespace function_service
