// The decoder of one incoming record stream: it learns the peer's types from their descriptions
// and fills our records from values, matching fields by name. It trusts nothing from the wire:
// lengths and counts are checked against bytes really received, nesting and what descriptions
// may hold are bounded, and failures come back as Status values, never as exceptions:
//   kEndOfStream  the stream ended (or its source failed) cleanly before a message
//   kCorrupt      a message that cannot be framed or decoded, or does not fit the expected
//                 record, or a stream that ended inside a message
//   kTooLarge     a message above max_message, or descriptions beyond max_types / max_fields
//   kExhausted    memory ran out while decoding
// A failed read consumed whole messages only, so the next read starts at a message boundary,
// unless the decoder is broken(): after a framing error, kTooLarge or kExhausted every later
// read fails with the same status. Not thread-safe: one per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "rpc/wire/byte_source.h"
#include "rpc/wire/record_type.h"

namespace function_service {

struct DecoderLimits {
  // The longest message accepted, well above any payload the service sends.
  std::uint64_t max_message = std::uint64_t{64} << 20;
  // Types and record fields the peer may describe on one stream.
  std::size_t max_types = 1024;
  std::size_t max_fields = 16384;
};

class RecordDecoder {
 public:
  explicit RecordDecoder(ByteSource& source, DecoderLimits limits = {});
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Consumes description messages up to and including the next value message and decodes it
  // into `value`, a freshly constructed C++ record of `type` (fields not received keep their
  // value). kBytesView fields view the value message's bytes: held in `*storage` when given
  // (the caller keeps that string alive and unmoved), else in a buffer the next call reuses.
  // On failure `value` may be partly filled.
  Status read(const RecordType& type, void* value, std::string* storage = nullptr);

  // Like read, for a record type (its nested ones too) without kBytesView fields: a value message
  // wholly at hand is decoded where the source holds it, never copied; any other goes to
  // `*storage` as for read.
  Status read_in_place(const RecordType& type, void* value, std::string* storage = nullptr);

  // Like read, but checks and discards the value whatever its type; `storage` as for read.
  Status skip(std::string* storage = nullptr);

  // Consumes one message that the caller knows to be a description, learning it; failures as
  // for read. Lets a reader that has only whole messages at hand take them one at a time.
  Status read_description(std::string* storage = nullptr);

  // True once no message boundary can be found any more.
  bool broken() const;

  // The buffer capacity kept between reads. A large message held without `storage` is let go
  // at the start of the next read, so it does not pin its memory for the rest of the stream.
  std::size_t retained_bytes() const { return buffer_.capacity(); }
  static constexpr std::size_t kRetainedLimit = 64 * 1024;

 private:
  struct State;

  // Reads messages up to the next value message, learning the descriptions met on the way.
  Status next_value(std::string& buffer, std::int64_t& id, std::size_t& body);
  // Takes the next value message into `*storage` (or buffer_) and hands its id and bytes to
  // `decode`, which must use them all.
  template <typename Decode>
  Status decode_next(std::string* storage, Decode&& decode);
  void release_large_buffer();

  std::unique_ptr<State> state_;
  std::string buffer_;
};

}  // namespace function_service
