// A function URL's streamed answer on the caller's connection, as a chunked HTTP response: the
// head the function wrote first (an HTTP-integration response) or a 200 of its content type,
// then each piece as a chunk as it arrives. The instance's side writes the pieces, the
// endpoint's thread the end. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "tools/local_invoke/client_connection.h"
#include "tools/local_invoke/side.h"

namespace local_invoke {

class FunctionUrlReply final : public PieceSink {
 public:
  // REQUIRES: `connection` outlives the reply's finish().
  FunctionUrlReply(ClientConnection& connection, std::string request_id)
      : connection_(connection), request_id_(std::move(request_id)) {}

  void begin(std::string_view content_type) override;
  void bytes(std::string_view data) override;
  // Ends a reply whose head was sent with its last chunk; false, writing nothing, when no head
  // was sent (the caller answers in one piece).
  bool finish();
  // Whether the function began a stream whose head was no valid one, or never came.
  bool refused();

 private:
  void send_head(int status, const std::string& fields);
  void send_chunk(std::string_view data);
  void write(const std::string& bytes);

  std::mutex mu_;
  ClientConnection& connection_;
  const std::string request_id_;
  bool integration_ = false;  // the head is the first bytes, up to the separator
  bool head_sent_ = false;
  bool refused_ = false;  // the function's head was no valid one: its 502 waits for finish
  bool failed_ = false;
  std::string pending_;  // bytes before the head's end
};

}  // namespace local_invoke
