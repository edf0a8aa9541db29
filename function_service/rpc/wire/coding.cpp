#include "rpc/wire/coding.h"

namespace function_service {

void put_long_uint(std::string& out, std::uint64_t value) {
  char bytes[9];
  int n = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) bytes[8 - n++] = static_cast<char>(v & 0xff);
  bytes[8 - n] = static_cast<char>(256 - n);
  out.append(bytes + 8 - n, static_cast<std::size_t>(n) + 1);
}

}  // namespace function_service
