// The Runtime API's error document: a FunctionError as one JSON object,
// {"errorMessage":..,"errorType":..[,"stackTrace":[{"path":..,"line":N,"label":..},..]]},
// "stackTrace" only when there are frames, no white space, no final line feed; ShouldExit is
// never written. A document that cannot be made (memory ran out) gives way to the document of a
// "Runtime.SerializationError" whose message is the encoder's description.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "core/invocation.h"

namespace function_service {

inline constexpr std::string_view kSerializationErrorType = "Runtime.SerializationError";

// Appends the document of `error` to `out`. Throws std::bad_alloc when memory runs out, with
// `out` then holding a part of it.
void write_function_error_json(const FunctionError& error, std::string& out);

// Replaces `out` with the document to post for `error`, or with the serialization-error
// document when that cannot be made. Never throws; fails (kExhausted) only when not even the
// fallback fits in memory.
Status encode_error_document(const FunctionError& error, std::string& out);

}  // namespace function_service
