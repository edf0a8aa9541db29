/*
 * Prepares reply bytes for the parser and stores the body pieces it produces.
 * normalize_status_line edits the buffer before the status line is parsed; ReplyData::take then
 * routes each piece by mode, and both storing modes are held to kMaxBodyBytes and report the same
 * error past it.
 */
#include "runtime_api/http/reply_parser.h"

#include <cstring>

#include "runtime_api/http/body_buffer.h"

namespace function_service {

Status body_too_large() {
  return Status::error(StatusCode::kTooLarge, "http: response body larger than 64 MiB");
}

Status make_room(std::string& out, std::size_t extra) {
  // Subtracting from the cap avoids overflow in a sum; it relies on out not being longer than the
  // cap already.
  if (extra > kMaxBodyBytes - out.size()) return body_too_large();
  reserve_within(out, out.size() + extra, kMaxBodyBytes);
  return Status();
}

bool ReplyData::take(std::string_view piece) {
  switch (mode) {
    case BodyMode::kDiscard:
      return true;
    case BodyMode::kPlain:
      body_error = make_room(*out, piece.size());
      if (!body_error.ok()) return false;
      out->append(piece);
      return true;
    case BodyMode::kGzip:
      body_error = inflater.feed(piece, *out, kMaxBodyBytes);
      if (body_error.code() == StatusCode::kTooLarge) body_error = body_too_large();
      return body_error.ok();
  }
  return true;
}

bool normalize_status_line(boost::beast::flat_buffer& buffer) {
  // "HTTP/1.x ddd" and the byte after it: the least that decides.
  constexpr std::size_t kMinor = 7, kAfterCode = 12;
  // At least 13 bytes are needed: "HTTP/1.1 202" fills indexes 0 to 11, and index 12 tells whether
  // the line ends there.
  if (buffer.size() <= kAfterCode) return false;
  char* line = static_cast<char*>(buffer.data().data());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::memcmp(line, "HTTP/1.", 7) != 0 || !digit(line[kMinor]) || line[8] != ' ' ||
      !digit(line[9]) || !digit(line[10]) || !digit(line[11])) {
    return true;  // not for us to mend: the parser says what is wrong with it
  }
  if (line[kMinor] > '1') line[kMinor] = '1';
  // "HTTP/1.1 202\r\n" becomes "HTTP/1.1 202 \r\n": the buffer grows by one byte and the tail
  // moves up.
  if (line[kAfterCode] == '\r') {
    const std::size_t size = buffer.size();
    buffer.prepare(1);  // may move the bytes
    buffer.commit(1);
    line = static_cast<char*>(buffer.data().data());
    std::memmove(line + kAfterCode + 1, line + kAfterCode, size - kAfterCode);
    line[kAfterCode] = ' ';
  }
  return true;
}

bool transfer_encoding_ok(const ReplyData& data) {
  // Fields are counted because the header lookup gives just the first: two are refused, and so is
  // "gzip, chunked" in one.
  return data.transfer_encodings == 0 ||
         (data.transfer_encodings == 1 &&
          equals_ignoring_ascii_case(trim_blanks(data.transfer_encoding), "chunked"));
}

}  // namespace function_service
