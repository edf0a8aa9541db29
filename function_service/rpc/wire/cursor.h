// A bounds-checked cursor over the bytes of one message, for the decoder's parts: each read
// either yields a value or a Status naming what was wrong, and never reads past the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/wire/coding.h"

#define FS_RETURN_IF_ERROR(expr)       \
  do {                                 \
    Status status_ = (expr);           \
    if (!status_.ok()) return status_; \
  } while (0)

namespace function_service {

inline Status corrupt(std::string_view what) {
  return Status::error(StatusCode::kCorrupt, "rpc: decoding: " + std::string(what));
}

// A value that does not fit the record `type_name` we expected.
inline Status record_error(std::string_view type_name, std::string_view what) {
  return Status::error(StatusCode::kCorrupt,
                       "rpc: decoding " + std::string(type_name) + ": " + std::string(what));
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  Status uint(std::uint64_t& value) { return advance(get_uint(p_, end_, &value)); }
  Status sint(std::int64_t& value) { return advance(get_int(p_, end_, &value)); }
  Status bytes(std::string_view& value) { return advance(get_string(p_, end_, &value)); }

  // The same reads for a hot loop, without a Status: false leaves the cursor in place, for
  // failure() to say what was wrong.
  bool take_uint(std::uint64_t& value) { return step(get_uint(p_, end_, &value)); }
  bool take_int(std::int64_t& value) { return step(get_int(p_, end_, &value)); }
  bool take_bytes(std::string_view& value) { return step(get_string(p_, end_, &value)); }

  // Tells a byte that starts no integer apart from an integer (or a string) cut short by the
  // message's end.
  [[gnu::cold]] [[gnu::noinline]] Status failure() const {
    if (p_ != end_ && uint_length(static_cast<unsigned char>(*p_)) == 0) {
      return corrupt("invalid unsigned integer");
    }
    return corrupt("data runs past the end of the message");
  }

  // A count of elements that each take at least one byte.
  Status count(std::uint64_t& value) {
    FS_RETURN_IF_ERROR(uint(value));
    if (value > remaining()) return corrupt("element count exceeds the message");
    return Status();
  }

 private:
  Status advance(const char* next) {
    if (next == nullptr) [[unlikely]]
      return failure();
    p_ = next;
    return Status();
  }
  bool step(const char* next) {
    if (next == nullptr) [[unlikely]]
      return false;
    p_ = next;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace function_service
