/*
 * Serves memory as a stream: each read copies a piece and shortens the view until nothing is left.
 */
#include "rpc/wire/byte_source.h"

#include <algorithm>
#include <cstring>

namespace function_service {

Status StringSource::read_some(char* dst, std::size_t n, std::size_t* got) {
  const std::size_t k = std::min({n, chunk_, bytes_.size()});
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (k != 0) std::memcpy(dst, bytes_.data(), k);
  bytes_.remove_prefix(k);
  *got = k;
  return Status();
}

}  // namespace function_service
