// A duration as the report writes it for people: milliseconds to the clock's microsecond.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace local_invoke {

// "12.345 ms".
inline std::string millis(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

}  // namespace local_invoke
