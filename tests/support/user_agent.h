// The User-Agent the runtime sends: its product name, "/" and the version of the toolchain that
// built it, which built the tests too.
#pragma once

#include <string>

namespace test_support {

inline std::string user_agent() {
#if defined(__clang__)
  const std::string toolchain =
      "Clang-" + std::string(__clang_version__).substr(0, std::string(__clang_version__).find(' '));
#else
  const std::string toolchain = "GNU-" + std::to_string(__GNUC__) + "." +
                                std::to_string(__GNUC_MINOR__) + "." +
                                std::to_string(__GNUC_PATCHLEVEL__);
#endif
  return "function-service-cpp/" + toolchain;
}

}  // namespace test_support
