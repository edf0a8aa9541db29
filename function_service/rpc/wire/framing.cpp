/*
 * Handles what the inline path in the header leaves over: messages not wholly at hand, bad lengths
 * and bad type numbers. read_slow takes the length, then the body, and gives the whole message to
 * read_type.
 */
#include "rpc/wire/framing.h"

#include <algorithm>
#include <utility>

#include "rpc/wire/cursor.h"
#include "rpc/wire/numbers.h"

namespace function_service {

const Status& MessageReader::break_stream(Status status) {
  // The first break wins; a later status is dropped.
  if (!broken()) broken_ = std::move(status);
  return broken_;
}

Status MessageReader::read_exact(char* dst, std::size_t n) {
  while (n > 0) {
    std::size_t got = 0;
    Status s = source_.read_some(dst, n, &got);
    // Some of the message has been consumed by now, so a source failure is no clean end.
    if (!s.ok()) return Status::error(StatusCode::kCorrupt, s.message());
    if (got == 0) return corrupt("unexpected end of stream");
    dst += got;
    n -= got;
  }
  return Status();
}

Status MessageReader::read_slow(std::string& buffer, bool first, Message* message) {
  if (broken()) return broken_;
  char c;
  std::size_t got = 0;
  Status s = source_.read_some(&c, 1, &got);
  const StatusCode ended = first ? StatusCode::kEndOfStream : StatusCode::kCorrupt;
  if (!s.ok()) return Status::error(ended, s.message());
  if (got == 0) {
    return Status::error(
        ended, first ? "rpc: decoding: end of stream" : "rpc: decoding: unexpected end of stream");
  }
  char bytes[9] = {c};
  const std::size_t n = uint_length(static_cast<unsigned char>(c));
  if (n == 0) {
    return break_stream(corrupt("invalid message length"));
  }
  // `n` counts the first byte too; a one-byte length reads nothing more here.
  FS_RETURN_IF_ERROR(read_exact(bytes + 1, n - 1));
  std::uint64_t length = 0;
  get_uint(bytes, bytes + n, &length);
  if (length > max_message_ || length >= wire::kMaxMessage) {
    return break_stream(Status::error(
        StatusCode::kTooLarge,
        "rpc: decoding: message of " + std::to_string(length) + " bytes is too large"));
  }
  // Grown as bytes arrive, never by the announced length alone.
  buffer.clear();
  if (length == 0 || !source_.move_to(buffer, length)) {
    while (buffer.size() < length) {
      const std::size_t have = buffer.size();
      // Each step at most doubles what has arrived, after a first 4096: a length of 20000 is read
      // as 4096, 4096, 8192 and 3616.
      const std::size_t chunk =
          std::min<std::uint64_t>(length - have, std::max<std::size_t>(have, 4096));
      buffer.resize(have + chunk);
      FS_RETURN_IF_ERROR(read_exact(buffer.data() + have, chunk));
    }
  }
  // Does not break the stream: the length was valid, so the next message begins right after it.
  if (length == 0) return corrupt("empty message");
  return read_type(buffer, message);
}

Status MessageReader::bad_type(std::string_view bytes, Message* message) {
  Cursor r(bytes);
  FS_RETURN_IF_ERROR(r.sint(message->type));  // the cursor's own words for what is wrong
  // The number decoded but is 0 or INT64_MIN, which has no positive counterpart to name a
  // described type.
  return corrupt("invalid type number");
}

}  // namespace function_service
