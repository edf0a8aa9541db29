// Inflater: decompresses gzip bodies piece by piece into a caller's string, reusing one zlib
// stream for every body. Concatenated gzip members are read as one body. A body that does not
// begin like gzip, fails its checksum or stops before its stream ends is an error (kCorrupt).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new body.
  void reset();
  // Appends the decompressed form of `in` to `out`; kTooLarge if `out` would pass `limit`
  // bytes. The capacity of `out` never grows past `limit`.
  Status feed(std::string_view in, std::string& out, std::size_t limit);
  // Checks the body ended where its gzip stream ended.
  Status finish();

 private:
  z_stream z_{};
  bool ready_ = false;      // inflateInit2 succeeded
  bool in_member_ = false;  // inside a gzip member (header seen, end not yet)
  bool started_ = false;    // at least one member began
  bool failed_ = false;
  std::string error_;
};

}  // namespace function_service
