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
  // The last chunk with `trailers`, then the reply's head into `reply`. An answer that came
  // while the body was still being sent ends the request: send and finish fail, and
  // early_status() is its status.
  Status finish(HttpClient::Impl& client, std::span<const HttpHeader> trailers, HttpReply& reply);
  // The request is over; whatever is left of it is given up by the caller.
  void abandon() { uploading_ = false; }
  // The status of an answer that came before the body was over, else 0.
  int early_status() const { return early_status_; }

 private:
  Status write(HttpClient::Impl& client, std::span<const std::string_view> pieces);
  // Reads the early answer's head and ends the request; `write_failure` is the error when the
  // answer cannot be read.
  Status answered(HttpClient::Impl& client, const Status& write_failure);

  bool uploading_ = false;
  bool head_sent_ = false;
  int early_status_ = 0;
  std::string method_, frame_;
};

}  // namespace function_service
