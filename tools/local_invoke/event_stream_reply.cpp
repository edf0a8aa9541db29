#include "tools/local_invoke/event_stream_reply.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by a mutex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/write.hpp>
#include <cstdio>

#include "tools/local_invoke/event_stream.h"

namespace local_invoke {

void EventStreamReply::head() {
  std::lock_guard<std::mutex> lock(mu_);
  send_head();
}

void EventStreamReply::begin(std::string_view) {
  std::lock_guard<std::mutex> lock(mu_);
  begun_ = true;
  send_head();
}

void EventStreamReply::bytes(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  send_head();
  for (; !data.empty(); data.remove_prefix(std::min(data.size(), kMaxPiece))) {
    send_chunk(payload_chunk(data.substr(0, kMaxPiece)));
  }
}

bool EventStreamReply::begun() {
  std::lock_guard<std::mutex> lock(mu_);
  return begun_;
}

void EventStreamReply::complete(std::string_view code, std::string_view details,
                                std::string_view log) {
  std::lock_guard<std::mutex> lock(mu_);
  send_head();
  send_chunk(invoke_complete(code, details, log));
  write("0\r\n\r\n");
  // The connection is the endpoint's again: pieces of a function cut off late go nowhere.
  failed_ = true;
}

void EventStreamReply::send_head() {
  if (head_sent_) return;
  head_sent_ = true;
  write(
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.amazon.eventstream\r\n"
      "X-Amz-Executed-Version: $LATEST\r\nx-amzn-RequestId: " +
      request_id_ + "\r\nTransfer-Encoding: chunked\r\n\r\n");
}

void EventStreamReply::send_chunk(const std::string& message) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", message.size());
  write(size + message + "\r\n");
}

// A caller that went away costs only the rest of its reply.
void EventStreamReply::write(const std::string& bytes) {
  if (failed_) return;
  boost::system::error_code ec;
  boost::asio::write(connection_, boost::asio::buffer(bytes), ec);
  failed_ = static_cast<bool>(ec);
}

}  // namespace local_invoke
