// Status: the outcome of an operation, ok or an error carrying a code and a message.
// Messages are lower case without a final full stop; a caller that adds context builds a new
// message around the inner one ("failed to POST to " + url + ": " + inner.message()). The code
// lets callers branch on the kind of failure without reading the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace function_service {

enum class StatusCode : std::uint8_t {
  kOk = 0,
  kFailed,       // nothing to tell beyond the message
  kEndOfStream,  // the peer closed cleanly before anything began
  kCorrupt,      // the input is malformed: framing, decoding, compressed data
  kTooLarge,     // the input exceeds a bound the runtime sets
  kExhausted,    // memory, descriptors or threads ran out
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  static Status error(std::string message) {
    return error(StatusCode::kFailed, std::move(message));
  }
  static Status error(StatusCode code, std::string message) {
    return Status(code, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace function_service
