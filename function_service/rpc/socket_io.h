// Blocking socket reads and writes for the RPC transport and its test client.
// SocketSource feeds a RecordDecoder from a socket through a 4096-byte buffer of its own; a
// read error ends the stream like a close. send_all writes every byte with MSG_NOSIGNAL, so a
// vanished peer is an error code, never a signal. Neither owns or closes the descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/wire/byte_source.h"

namespace function_service {

class SocketSource final : public ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit SocketSource(int fd) : fd_(fd) {}
  Status read_some(char* dst, std::size_t n, std::size_t* got) override;

 private:
  int fd_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buffer_[kBufferSize];
};

// 0, or the errno of the failed send.
int send_all(int fd, std::string_view bytes);

}  // namespace function_service
