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
#include <string_view>

#include "base/status.h"
#include "rpc/wire/byte_source.h"
#include "rpc/wire/coding.h"
#include "rpc/wire/numbers.h"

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
  // Inline: a message wholly at hand is taken in one step, as most are; anything else, bad
  // lengths included, goes the long way.
  Status read(std::string& buffer, bool first, Message* message) {
    std::string_view bytes;
    std::size_t size = 0;
    if (at_hand(&bytes, &size)) {
      buffer.assign(bytes);
      source_.consume(size);
      return read_type(buffer, message);
    }
    return read_slow(buffer, first, message);
  }

  // The next message when it is wholly at hand and its length is within bounds: its bytes in
  // `*bytes`, and in `*size` what consume() must be told to step past it with its length.
  // False otherwise, and once broken.
  bool at_hand(std::string_view* bytes, std::size_t* size) const {
    const std::string_view held = broken() ? std::string_view() : source_.peek();
    const char* const end = held.data() + held.size();
    std::uint64_t whole = 0;
    const char* body = get_uint(held.data(), end, &whole);
    if (body == nullptr || whole == 0 || whole > max_message_ || whole >= wire::kMaxMessage ||
        whole > static_cast<std::uint64_t>(end - body)) {
      return false;
    }
    *bytes = std::string_view(body, static_cast<std::size_t>(whole));
    *size = static_cast<std::size_t>(body - held.data()) + bytes->size();
    return true;
  }
  void consume(std::size_t size) { source_.consume(size); }

  // The type number that begins `bytes`, a whole message, and where its body begins.
  static Status read_type(std::string_view bytes, Message* message) {
    const char* const begin = bytes.data();
    const char* const body = get_int(begin, begin + bytes.size(), &message->type);
    if (body == nullptr || message->type == 0 || message->type == INT64_MIN) [[unlikely]] {
      return bad_type(bytes, message);
    }
    message->body = static_cast<std::size_t>(body - begin);
    return Status();
  }

  // Ends the stream for good: every later read returns `status` (or the earlier break's).
  const Status& break_stream(Status status);
  bool broken() const { return !broken_.ok(); }

 private:
  Status read_slow(std::string& buffer, bool first, Message* message);
  Status read_exact(char* dst, std::size_t n);
  [[gnu::cold]] static Status bad_type(std::string_view bytes, Message* message);

  ByteSource& source_;
  const std::uint64_t max_message_;
  Status broken_;
};

}  // namespace function_service
