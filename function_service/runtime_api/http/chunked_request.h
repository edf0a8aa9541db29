// ChunkedRequest: the request of HttpClient::open_chunked while its body leaves in pieces
// (Transfer-Encoding: chunked). It sends through its client's connection pool and reads the reply
// with its client's parser; it keeps only what the upload itself needs: whether one is under way,
// whether its head has left, its method and the frame of its last chunk.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "runtime_api/http/client.h"

namespace function_service {

class ChunkedRequest {
 public:
  bool under_way() const { return uploading_; }
  // Aims the request and builds its head; nothing leaves yet.
  Status open(HttpClient::Impl& client, const HttpRequest& request);
  // One chunk, the head first if it has not left yet. REQUIRES: `bytes` is not empty.
  Status send(HttpClient::Impl& client, std::string_view bytes);
  // The last chunk with `trailers`, then the reply's head into `reply`.
  Status finish(HttpClient::Impl& client, std::span<const HttpHeader> trailers, HttpReply& reply);
  // The request is over; whatever is left of it is given up by the caller.
  void abandon() { uploading_ = false; }

 private:
  Status write(HttpClient::Impl& client, std::span<const std::string_view> pieces);

  bool uploading_ = false;
  bool head_sent_ = false;
  std::string method_, frame_;
};

}  // namespace function_service
