#include "runtime_api/http/reply_parser.h"

#include "runtime_api/http/body_buffer.h"

namespace function_service {

Status body_too_large() {
  return Status::error(StatusCode::kTooLarge, "http: response body larger than 64 MiB");
}

Status make_room(std::string& out, std::size_t extra) {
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

bool transfer_encoding_ok(const ReplyData& data) {
  return data.transfer_encodings == 0 ||
         (data.transfer_encodings == 1 &&
          equals_ignoring_ascii_case(trim_blanks(data.transfer_encoding), "chunked"));
}

}  // namespace function_service
