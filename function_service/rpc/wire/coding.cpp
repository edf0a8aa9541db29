/*
 * Appends integers of 128 and above, built first in a nine-byte buffer.
 */
#include "rpc/wire/coding.h"

namespace function_service {

void put_long_uint(std::string& out, std::uint64_t value) {
  char bytes[9];
  out.append(bytes, static_cast<std::size_t>(write_uint(bytes, value) - bytes));
}

}  // namespace function_service
