// Stream framing: each message is its length as an unsigned integer, then a signed type number
// and the body (coding.h). MessageReader cuts a stream into messages. A length above the limit
// is refused (kTooLarge) before anything is allocated for it, and the buffer grows only as bytes
// arrive. The stream ending before a message is kEndOfStream; ending inside one, or a source
// error there, is kCorrupt. After a bad or oversized length no message boundary can be found
// again, so the reader is broken: every later read fails with the same status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "rpc/wire/byte_source.h"

namespace function_service {

struct Message {
  std::int64_t type = 0;  // negative: the description of type -type follows
  std::size_t body = 0;   // offset of the body in the buffer
};

class MessageReader {
 public:
  MessageReader(ByteSource& source, std::uint64_t max_message)
      : source_(source), max_message_(max_message) {}

  // Reads the next message into `buffer` (replacing its contents). `first`: no message of the
  // current read came yet, so the stream may end here cleanly.
  Status read(std::string& buffer, bool first, Message* message);

  // Ends the stream for good: every later read returns `status` (or the earlier break's).
  const Status& break_stream(Status status);
  bool broken() const { return !broken_.ok(); }

 private:
  Status read_exact(char* dst, std::size_t n);
  // The type number that begins the message in `buffer`.
  static Status read_type(const std::string& buffer, Message* message);

  ByteSource& source_;
  const std::uint64_t max_message_;
  Status broken_;
};

}  // namespace function_service
