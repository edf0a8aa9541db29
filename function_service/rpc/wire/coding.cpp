#include "rpc/wire/coding.h"

namespace function_service {

void put_long_uint(std::string& out, std::uint64_t value) {
  const int n = 8 - __builtin_clzll(value) / 8;  // the significant bytes; value >= 128
  out.push_back(static_cast<char>(256 - n));
  for (int shift = 8 * (n - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

}  // namespace function_service
