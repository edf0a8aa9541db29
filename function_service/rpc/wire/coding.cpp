#include "rpc/wire/coding.h"

namespace function_service {

void put_long_uint(std::string& out, std::uint64_t value) {
  const int n = 8 - __builtin_clzll(value) / 8;  // the significant bytes; value >= 128
  char bytes[9];
  bytes[0] = static_cast<char>(256 - n);
  for (int i = n; i > 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
  out.append(bytes, static_cast<std::size_t>(n) + 1);
}

}  // namespace function_service
