/*
 * Turns a stream of framed messages into the caller's records. A message with a positive type id
 * carries a value; one with a negative id describes the type of the negated id and goes into a
 * table that lasts as long as the decoder. Reading a value first takes in the descriptions ahead
 * of it, then matches the sent type to the expected record and decodes the body through that
 * match. Messages have to be taken in stream order, since a value is understood only through
 * descriptions received earlier.
 */
#include "rpc/wire/decoder.h"

#include <new>
#include <string_view>

#include "rpc/wire/cursor.h"
#include "rpc/wire/field_match.h"
#include "rpc/wire/framing.h"
#include "rpc/wire/value_decoder.h"
#include "rpc/wire/wire_table.h"

namespace function_service {

struct RecordDecoder::State {
  State(ByteSource& source, const DecoderLimits& limits)
      : framing(source, limits.max_message), table(limits.max_types, limits.max_fields) {}

  // What a read that ran out of memory leaves behind cannot be trusted: the stream ends there.
  Status exhausted() {
    return framing.break_stream(
        Status::error(StatusCode::kExhausted, "rpc: decoding: out of memory"));
  }

  MessageReader framing;
  // Declared ahead of matcher and values, which are built from it and so are destroyed before it.
  WireTable table;
  FieldMatcher matcher{table};
  ValueDecoder values{table};
};

RecordDecoder::RecordDecoder(ByteSource& source, DecoderLimits limits)
    : state_(std::make_unique<State>(source, limits)) {}

RecordDecoder::~RecordDecoder() = default;

bool RecordDecoder::broken() const {
  return state_->framing.broken();
}

// Swapping with an empty string gives the memory back, which clear() would not; a buffer within
// the limit is kept for reuse.
void RecordDecoder::release_large_buffer() {
  if (buffer_.capacity() > kRetainedLimit) std::string().swap(buffer_);
}

Status RecordDecoder::read_description(std::string* storage) {
  release_large_buffer();
  try {
    std::string& buffer = storage != nullptr ? *storage : buffer_;
    Message m;
    FS_RETURN_IF_ERROR(state_->framing.read(buffer, true, &m));
    if (m.type > 0) return corrupt("a value where a description was expected");
    Cursor r(std::string_view(buffer).substr(m.body));
    Status s = state_->table.define(-m.type, r);
    // Type -65 defines id 65. Of the errors define returns, only kTooLarge also breaks the stream
    // here.
    if (s.code() == StatusCode::kTooLarge) state_->framing.break_stream(s);
    return s;
  } catch (const std::bad_alloc&) {
    return state_->exhausted();
  }
}

// Inline in read and skip, which are little more.
[[gnu::always_inline]] inline Status RecordDecoder::next_value(std::string& buffer,
                                                               std::int64_t& id,
                                                               std::size_t& body) {
  // Messages -65, -66 and 65 take three turns: two definitions, then id 65 is returned. Only the
  // first read of a call is told so; later ones follow a description already taken.
  for (bool first = true;; first = false) {
    Message m;
    FS_RETURN_IF_ERROR(state_->framing.read(buffer, first, &m));
    if (m.type > 0) {
      id = m.type;
      body = m.body;
      return Status();
    }
    Cursor r(std::string_view(buffer).substr(m.body));
    Status s = state_->table.define(-m.type, r);
    if (s.code() == StatusCode::kTooLarge) state_->framing.break_stream(s);
    if (!s.ok()) return s;
  }
}

// What read and skip share: the buffer, the next value message, a value that must be used up,
// and memory running out anywhere in between.
template <typename Decode>
Status RecordDecoder::decode_next(std::string* storage, Decode&& decode) {
  release_large_buffer();
  try {
    std::string& buffer = storage != nullptr ? *storage : buffer_;
    std::int64_t id = 0;
    std::size_t body = 0;
    FS_RETURN_IF_ERROR(next_value(buffer, id, body));
    // Made only now, because each message next_value reads goes into this same buffer and body is
    // an offset into the last one.
    Cursor r(std::string_view(buffer).substr(body));
    FS_RETURN_IF_ERROR(decode(id, r));
    if (r.remaining() != 0) return corrupt("extra bytes after the value");
    return Status();
  } catch (const std::bad_alloc&) {
    return state_->exhausted();
  }
}

Status RecordDecoder::read(const RecordType& type, void* value, std::string* storage) {
  return decode_next(storage, [&](std::int64_t id, Cursor& r) -> Status {
    const RecordMatch* match = nullptr;
    FS_RETURN_IF_ERROR(state_->matcher.match(type, id, &match));
    return state_->values.decode_record(r, type, *match, value, 0);
  });
}

Status RecordDecoder::read_in_place(const RecordType& type, void* value, std::string* storage) {
  std::string_view bytes;
  std::size_t size = 0;
  Message m;
  // Nothing has been consumed yet, so read can start on the same message; storage is used only on
  // that path.
  if (!state_->framing.at_hand(&bytes, &size) || !MessageReader::read_type(bytes, &m).ok() ||
      m.type < 0) {
    return read(type, value, storage);  // descriptions first, or the long way
  }
  // Stepped past once decoded, whatever its value held, as read would have.
  struct Consume {
    MessageReader& framing;
    std::size_t size;
    ~Consume() { framing.consume(size); }
  } consume{state_->framing, size};
  // Since consume lives outside this try, the message is stepped past after the handler has run
  // too.
  try {
    Cursor r(bytes.substr(m.body));
    const RecordMatch* match = nullptr;
    FS_RETURN_IF_ERROR(state_->matcher.match(type, m.type, &match));
    FS_RETURN_IF_ERROR(state_->values.decode_record(r, type, *match, value, 0));
    if (r.remaining() != 0) return corrupt("extra bytes after the value");
    return Status();
  } catch (const std::bad_alloc&) {
    return state_->exhausted();
  }
}

Status RecordDecoder::skip(std::string* storage) {
  return decode_next(storage, [&](std::int64_t id, Cursor& r) -> Status {
    if (!state_->table.known(id)) return corrupt("unknown type " + std::to_string(id));
    // Only records have a layout we can check; other top-level values are dropped unread.
    if (!state_->table.is_record(id)) {
      // An empty cursor has 0 bytes remaining, so decode_next does not report the unread body as
      // extra bytes.
      r = Cursor(std::string_view());
      return Status();
    }
    return state_->values.skip(r, id, 0);
  });
}

}  // namespace function_service
