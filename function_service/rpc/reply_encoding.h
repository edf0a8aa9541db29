// A reply's two messages, its header and its record, appended to a connection's queue: the
// header, an InvocationResponse without error and a record without fields are written straight
// from what they hold, with their lengths known before a byte is written; anything else, and any
// type whose descriptions the stream has not carried yet, goes through the encoder. The bytes are
// the encoder's either way.
#pragma once

#include <string>
#include <string_view>

#include "rpc/function_records.h"
#include "rpc/wire/encoder.h"

namespace function_service {

// The reply to `call`, with `error` in its header; `record` is the C++ record `type` describes.
void encode_reply(RecordEncoder& encoder, const RequestHeader& call, std::string_view error,
                  const RecordType& type, const void* record, std::string& out);

}  // namespace function_service
