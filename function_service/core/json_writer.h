// JSON text writing shared by error reports and handler results.
// Strings: '"' and '\' backslashed; \n \r \t; other controls, '<', '>' and '&' as \u00xx;
// U+2028 and U+2029 as \u2028 and \u2029; every byte outside a valid UTF-8 sequence (overlong
// forms, encoded surrogates, code points above U+10FFFF, stray continuation bytes) as \ufffd;
// everything else, DEL and valid non-ASCII included, unchanged.
// Values are written compactly, object members in their stored order; doubles in the shortest
// form that reads back exactly. NaN and infinities cannot be written and fail the encoding.
// Both writers append to the caller's string.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

// The type name reported for a failed value encoding.
inline constexpr std::string_view kUnsupportedValueError = "UnsupportedValueError";

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends the JSON form of `value`. On failure `out` keeps whatever was appended before the
// fault; callers that need all or nothing truncate it themselves.
Status append_json_value(std::string& out, const boost::json::value& value);

}  // namespace function_service
