// What the tool shows of a streamed response as it arrives: a function URL answer's head on a
// line of its own, each piece with its time and size, and at the end how many bytes came in
// how many pieces. Not thread-safe: one response, read by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/local_invoke/side.h"

namespace local_invoke {

using Lines = std::vector<std::pair<std::string, std::string>>;

class StreamShown {
 public:
  // `http_integration`: the answer of a function URL, a head and eight NUL bytes before the body.
  explicit StreamShown(bool http_integration = false)
      : http_(http_integration), head_done_(!http_integration) {}

  // One whole piece of `size` bytes, its first bytes `kept`; `since` is when the invocation was
  // handed out. Adds what to show to `lines`.
  void piece(std::string_view kept, std::uint64_t size, Steady::time_point since, Lines* lines);
  // The last line, added to `lines`; returns where the body begins in the response (after the
  // head), 0 when there is none.
  std::uint64_t finish(Lines* lines) const;

 private:
  bool http_;
  bool head_done_;
  std::string head_;
  std::uint64_t bytes_ = 0;
  std::uint64_t head_bytes_ = 0;
  int pieces_ = 0;
};

}  // namespace local_invoke
