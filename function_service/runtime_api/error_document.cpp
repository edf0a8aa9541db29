/*
 * Builds error JSON by appending to a caller's string. write_function_error_json() adds to what is
 * there, while encode_error_document() clears it first and, if memory runs out, clears it again
 * and writes a fixed fallback through the same write_document().
 */
#include "runtime_api/error_document.h"

#include <charconv>
#include <new>
#include <vector>

#include "core/json_writer.h"

namespace function_service {
namespace {

constexpr std::string_view kOutOfMemory = "out of memory";

// Views only, so the fallback document needs no memory beyond `out`.
void write_document(std::string_view message, std::string_view type,
                    const std::vector<ErrorFrame>& frames, std::string& out) {
  out += "{\"errorMessage\":";
  append_json_string(out, message);
  out += ",\"errorType\":";
  append_json_string(out, type);
  if (!frames.empty()) {
    out += ",\"stackTrace\":[";
    // The comma goes before each frame but the first, so none trails the last.
    bool first = true;
    for (const ErrorFrame& frame : frames) {
      if (!first) out += ',';
      first = false;
      out += "{\"path\":";
      append_json_string(out, frame.path);
      out += ",\"line\":";
      char digits[16];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, frame.line).ptr);
      out += ",\"label\":";
      append_json_string(out, frame.label);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

void write_function_error_json(const FunctionError& error, std::string& out) {
  write_document(error.message, error.type, error.stack_trace, out);
}

Status encode_error_document(const FunctionError& error, std::string& out) {
  out.clear();
  try {
    write_function_error_json(error, out);
    return Status();
  } catch (const std::bad_alloc&) {
  }
  // The fallback is small; whatever the failed attempt grew holds it.
  try {
    // The failed attempt may have left half a document, which must go before the fallback is
    // appended.
    out.clear();
    write_document(kOutOfMemory, kSerializationErrorType, {}, out);
    return Status();
  } catch (const std::bad_alloc&) {
    // On failure the caller gets an empty string, not a truncated document.
    out.clear();
    return Status::error(StatusCode::kExhausted, std::string(kOutOfMemory));
  }
}

}  // namespace function_service
