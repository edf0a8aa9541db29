// Status: the outcome of an operation, ok or an error carrying a message.
// Messages are lower case without a final full stop; a caller that adds context builds a new
// message around the inner one ("failed to POST to " + url + ": " + inner.message()).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace function_service {

class Status {
 public:
  Status() = default;  // ok
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace function_service
