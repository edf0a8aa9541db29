// Growth of a body's receive buffer that never passes a cap: std::string::reserve may double
// past the size asked for, so a buffer that must stay bounded grows through a fresh string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace function_service {

// The largest body a reply may have once decoded.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// Receive-buffer capacity beyond this is given back before the next body is read, so one large
// body does not pin its memory for the life of the process.
inline constexpr std::size_t kKeptBodyCapacity = std::size_t{1} << 20;

// Gives `s` room for at least `need` bytes (need <= cap), doubling while that stays within
// `cap`; the capacity ends at most max(cap, its old capacity).
inline void reserve_within(std::string& s, std::size_t need, std::size_t cap) {
  if (need <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::min(cap, std::max(need, 2 * s.capacity())));
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace function_service
