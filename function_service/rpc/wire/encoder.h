// The encoder of one outgoing record stream. It remembers which record and list types the stream
// has described and sends each description once, before the first value that needs it. Our lists
// hold values, never absent references, so there is nothing to refuse and encoding cannot fail.
// Not thread-safe: one per stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/wire/record_type.h"

namespace function_service {

class RecordEncoder {
 public:
  // Appends to `out` the descriptions this stream has not carried yet that `type` needs, then
  // the message holding `value`, which must point to the C++ record `type` describes.
  void encode(const RecordType& type, const void* value, std::string& out);

  // Whether every description `type` needs has gone out on this stream, so that a value of it
  // may be written without the encoder, as the same bytes encode() would give.
  bool described(const RecordType& type) const {
    return std::find(complete_.begin(), complete_.end(), &type) != complete_.end();
  }

 private:
  // Appends the descriptions `type` needs that this stream has not carried yet.
  void describe(const RecordType& type, std::string& out);

  std::vector<std::int32_t> described_;
  std::vector<const RecordType*> complete_;  // types whose every description went out
};

}  // namespace function_service
