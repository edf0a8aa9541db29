// InvokeWithResponseStream's reply on the caller's connection: its head, then each piece of the
// function's response as a PayloadChunk event in an HTTP chunk of its own, as it arrives, then
// InvokeComplete. The endpoint's thread writes the head and the end, the instance's side the
// pieces in between; whichever writes first sends the head. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "tools/local_invoke/client_connection.h"
#include "tools/local_invoke/side.h"

namespace local_invoke {

class EventStreamReply final : public PieceSink {
 public:
  // REQUIRES: `connection` outlives the reply's last complete().
  EventStreamReply(ClientConnection& connection, std::string request_id)
      : connection_(connection), request_id_(std::move(request_id)) {}

  void head();
  void begin(std::string_view content_type) override;
  void bytes(std::string_view data) override;
  // Whether the function began a streamed response (else its result goes as one piece).
  bool begun();
  // The InvokeComplete event and the last chunk; later pieces go nowhere.
  void complete(std::string_view code, std::string_view details, std::string_view log);

 private:
  void send_head();
  void send_chunk(const std::string& message);
  void write(const std::string& bytes);

  std::mutex mu_;
  ClientConnection& connection_;
  const std::string request_id_;
  bool head_sent_ = false;
  bool begun_ = false;
  bool failed_ = false;
};

}  // namespace local_invoke
