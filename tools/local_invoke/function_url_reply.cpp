/*
 * Writes a streamed answer to the caller as hand-made HTTP/1.1 text with chunked framing. The
 * content type given to begin decides whether the head goes out at once or must first be gathered
 * from the function's own bytes. After the head, each piece becomes a chunk, and finish either
 * ends the stream or reports that nothing was sent. The public methods take the mutex, and the
 * private ones expect it to be held.
 */
#include "tools/local_invoke/function_url_reply.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by a mutex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>

#include "core/response_stream.h"
#include "tools/function_url/function_url.h"

namespace local_invoke {
namespace {

// A head longer than this is no head.
constexpr std::size_t kMaxHead = 1 << 20;

// Values are pasted into a raw head, where a CR or LF would end the line and begin another field.
// The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
// and be rejected.
bool valid_value(std::string_view value) {
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

void FunctionUrlReply::begin(std::string_view content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  integration_ = content_type == function_service::kHttpIntegrationType;
  if (integration_) return;
  const std::string type = valid_value(content_type) && !content_type.empty()
                               ? std::string(content_type)
                               : "application/octet-stream";
  send_head(200, "Content-Type: " + type + "\r\n");
}

void FunctionUrlReply::bytes(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refused_) return;
  if (head_sent_) return send_chunk(data);
  pending_.append(data);
  // Searches all that is pending, not just the new piece, since the separator may be split between
  // two pieces.
  const std::size_t at = pending_.find(function_service::tools::kHeadSeparator);
  if (at == std::string::npos) {
    if (pending_.size() > kMaxHead) refused_ = true;
    return;
  }
  function_service::tools::UrlResponse head;
  if (!function_service::tools::url_response_from_head(std::string_view(pending_).substr(0, at),
                                                       &head)
           .ok()) {
    refused_ = true;
    return;
  }
  std::string fields;
  for (const auto& [name, value] : head.headers) fields += name + ": " + value + "\r\n";
  for (const std::string& cookie : head.cookies) fields += "Set-Cookie: " + cookie + "\r\n";
  send_head(head.status, fields);
  // The piece that completes the head may already hold the start of the body, which goes out as
  // the first chunk.
  const std::string rest = pending_.substr(at + function_service::tools::kHeadSeparator.size());
  pending_.clear();
  if (!rest.empty()) send_chunk(rest);
}

bool FunctionUrlReply::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  // An integration stream that ended before its separator counts as refused as well.
  refused_ = refused_ || (integration_ && !head_sent_);
  if (!head_sent_) return false;
  write("0\r\n\r\n");
  failed_ = true;  // pieces of a function cut off late go nowhere
  return true;
}

bool FunctionUrlReply::refused() {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

void FunctionUrlReply::send_head(int status, const std::string& fields) {
  head_sent_ = true;
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  write("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + fields +
        "x-amzn-RequestId: " + request_id_ + "\r\nTransfer-Encoding: chunked\r\n\r\n");
}

void FunctionUrlReply::send_chunk(std::string_view data) {
  // An empty chunk would be written as "0\r\n\r\n", which ends a chunked body.
  if (data.empty()) return;
  // Room for 16 hex digits, CRLF and the terminator. A piece of 26 bytes is framed as "1a\r\n",
  // the data and "\r\n".
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  write(size + std::string(data) + "\r\n");
}

// A caller that went away costs only the rest of its reply.
void FunctionUrlReply::write(const std::string& bytes) {
  if (failed_) return;
  boost::system::error_code ec;
  boost::asio::write(connection_, boost::asio::buffer(bytes), ec);
  // One failed write silences the later ones, so the function can go on streaming without an
  // error.
  failed_ = static_cast<bool>(ec);
}

}  // namespace local_invoke
