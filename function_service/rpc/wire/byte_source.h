// Where a decoder gets its bytes: a connection's buffered reader, or bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads between 1 and n (> 0) bytes into dst and sets *got; at the end of the stream sets
  // *got to 0 and returns ok. An error ends the stream too; its message reaches the caller.
  virtual Status read_some(char* dst, std::size_t n, std::size_t* got) = 0;
  // A source that already holds the next `n` bytes in a string of their own may swap them into
  // `buffer` rather than have them copied; false when it does not.
  virtual bool move_to(std::string& buffer, std::size_t n) {
    (void)buffer;
    (void)n;
    return false;
  }
  // The bytes already at hand that the next reads would return, so that a reader can take a
  // whole message in one step and then consume() it; empty for a source that keeps none.
  virtual std::string_view peek() const { return {}; }
  // REQUIRES: n <= peek().size().
  virtual void consume(std::size_t n) { (void)n; }
};

// Bytes in memory, optionally handed out at most `chunk` at a time.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(bytes), chunk_(chunk) {}
  Status read_some(char* dst, std::size_t n, std::size_t* got) override;
  std::string_view peek() const override { return bytes_.substr(0, chunk_); }
  void consume(std::size_t n) override { bytes_.remove_prefix(n); }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

}  // namespace function_service
