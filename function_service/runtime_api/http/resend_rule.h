// When a request that met a dead connection goes again on a new one. Only a reused connection
// qualifies (a fresh one failing says the server is unwell, not that it closed an idle channel).
// A GET goes again when the write failed or nothing of the reply arrived before the failure: it
// changes nothing the server remembers. Any other method only when none of it was written, since
// the server may have acted on part of it.
#pragma once

#include <cstddef>
#include <string_view>

namespace function_service {

inline bool may_resend_after_write_failure(bool reused, std::string_view method,
                                           std::size_t written) {
  return reused && (written == 0 || method == "GET");
}

inline bool may_resend_after_read_failure(bool reused, std::string_view method,
                                          bool got_reply_bytes) {
  return reused && method == "GET" && !got_reply_bytes;
}

}  // namespace function_service
