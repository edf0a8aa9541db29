/*
 * Encodes bytes for URIs in one pass, asking kept() about each byte, which turns the caller's set
 * into one of two byte tests. percent_encoded_from scans first, so text that needs no change costs
 * no copy.
 */
#include "runtime_api/http/percent_encoding.h"

#include "base/hex.h"

namespace function_service {
namespace {

bool kept(unsigned char c, KeepSet keep) {
  switch (keep) {
    case KeepSet::kUriSafe:
      return !uri_unsafe(c);
    case KeepSet::kPathAndEscapes:
      // '%' stays, so "%20" is not encoded again to "%2520".
      return c == '%' || path_char(c);
  }
  return false;
}

}  // namespace

bool uri_unsafe(unsigned char c) {
  return c >= 0x80 ||
         std::string_view(" \"<>[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

bool path_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

void append_percent_encoded(std::string_view in, KeepSet keep, std::string& out) {
  for (char ch : in) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (kept(c, keep)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first: 0xE9 becomes "%E9".
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 15]);
    }
  }
}

std::string_view percent_encoded_from(std::string_view s, std::size_t from, std::string& scratch) {
  bool any = false;
  for (std::size_t i = from; i < s.size() && !any; ++i) {
    any = uri_unsafe(static_cast<unsigned char>(s[i]));
  }
  // The result may point into s or scratch, so it holds only while both are left alone.
  if (!any) return s;
  scratch.assign(s.substr(0, from));
  append_percent_encoded(s.substr(from), KeepSet::kUriSafe, scratch);
  return scratch;
}

}  // namespace function_service
