// The last line of a program's output, its final line breaks left out.
#pragma once

#include <string>

namespace test_support {

inline std::string last_line(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

}  // namespace test_support
