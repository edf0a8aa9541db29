// Standard base64 (RFC 4648 alphabet with '=' padding), as JSON documents and header values
// carry byte strings. Decoding: CR and LF are skipped so wrapped text decodes; any other byte
// outside the alphabet, missing padding or data after the padding fails with the offset of the
// offending byte.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

// Replaces `out`'s contents with the decoded bytes (keeping its capacity).
Status base64_decode(std::string_view text, std::string& out);

// Appends the encoding of `bytes` to `out`, padded, without line breaks.
void base64_encode(std::string_view bytes, std::string& out);

inline std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode(bytes, out);
  return out;
}

}  // namespace function_service
