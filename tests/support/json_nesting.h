// JSON texts nested to a chosen depth, for the depth limits of the decoders.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// `depth` levels: depth - 1 copies of `open`, then `inner` (itself one level), then as many
// copies of `close`: nested(3, "[", "[]", "]") is "[[[]]]".
inline std::string nested(int depth, std::string_view open, std::string_view inner,
                          std::string_view close) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth - 1; ++i) s += close;
  return s;
}

}  // namespace test_support
