// A client of the legacy RPC interface for tests, written on the project's own record encoder
// and decoder: it sends calls (or raw bytes) on one TCP connection and reads replies in the
// order they arrive. Reads give up after a generous receive time-out so a silent server fails
// a test instead of hanging it. Not thread-safe; use one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "core/invocation.h"
#include "rpc/function_records.h"
#include "rpc/socket_io.h"
#include "rpc/wire/decoder.h"
#include "rpc/wire/encoder.h"

namespace local_invoke {

// A port on 127.0.0.1 that was free a moment ago, outside the kernel's ephemeral range when
// there is room outside it, so that no other program is handed it before the one it is for
// binds it.
int free_port();

struct RpcReply {
  function_service::ResponseHeader header;
  // Decoded when the header has no error and names Invoke; Ping's reply has no fields.
  function_service::InvocationResponse response;
};

class RpcClient {
 public:
  // Connects to 127.0.0.1:port, retrying while nothing listens yet; null after `patience`.
  static std::unique_ptr<RpcClient> connect(
      int port, std::chrono::milliseconds patience = std::chrono::seconds(20));
  explicit RpcClient(int fd);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Appends one call (header, argument, and whatever descriptions this stream still needs).
  void encode_call(std::string_view service_method, std::uint64_t seq,
                   const function_service::RecordType& type, const void* argument,
                   std::string& out);
  bool send_raw(std::string_view bytes);
  bool send_call(std::string_view service_method, std::uint64_t seq,
                 const function_service::RecordType& type, const void* argument);
  bool send_ping(std::uint64_t seq);
  bool send_invoke(std::uint64_t seq, const function_service::InvocationRequest& request);

  // Reads the next reply, header and record.
  function_service::Status read_reply(RpcReply* reply);
  // True when the server closes the connection before sending any further byte.
  bool closed_without_reply();
  int fd() const { return fd_; }
  // Ends the connection with a reset rather than an orderly close.
  void reset();

 private:
  int fd_;
  function_service::RecordEncoder encoder_;
  function_service::SocketSource source_;
  function_service::RecordDecoder decoder_;
};

}  // namespace local_invoke
