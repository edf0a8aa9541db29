/*
 * Sends an HTTP request whose body is framed chunk by chunk over the client's own connection, then
 * hands the reply's head to the client. open only prepares the head; the first write, from send or
 * finish, takes or dials a connection and sends head and frame together, and later writes go to
 * client.active. Once finish, an early answer or a failed write ends the upload, uploading_ is
 * false and further writes fail until the next open. The upload shares the client's head, key and
 * active connection, so a plain send on the same client in between gives it up.
 */
#include "runtime_api/http/chunked_request.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <iterator>
#include <string>

#include "base/ascii.h"
#include "runtime_api/http/client_impl.h"
#include "runtime_api/http/resend_rule.h"

namespace function_service {

Status ChunkedRequest::open(HttpClient::Impl& client, const HttpRequest& request) {
  HttpReply none;
  client.begin_exchange(none);
  if (Status s = client.check_request(request); !s.ok()) return s;
  if (Status s = client.aim(request.url); !s.ok()) return s;
  client.build_head(request.method, request.content_type, request.headers,
                    "Transfer-Encoding: chunked\r\n");
  method_.assign(request.method);
  head_sent_ = false;
  early_status_ = 0;
  uploading_ = true;
  return Status();
}

Status ChunkedRequest::write(HttpClient::Impl& client, std::span<const std::string_view> pieces) {
  // A request whose connection went (a failed write, an early answer) is over.
  if (!uploading_ || (head_sent_ && client.active == nullptr)) {
    uploading_ = false;
    return Status::error("http: write on a request that is over");
  }
  if (head_sent_) {
    // The service may answer before the body is over (RFC 9112 9.5): then the request is.
    if (client.active->tcp->wait_readable(0)) return answered(client, Status());
    std::size_t written = 0;
    Status s = client.active->tcp->write(pieces, written);
    if (!s.ok()) {
      // A service that answered and closed: its answer says more than the broken write.
      if (client.active->tcp->wait_readable(0)) return answered(client, s);
      uploading_ = false;
      client.drop_active();
    }
    return s;
  }
  std::string_view all[TcpConnection::kMaxPieces];
  // The callers send at most three pieces: a chunk's size line, its bytes and its end.
  assert(pieces.size() < std::size(all));
  if (pieces.size() >= std::size(all))
    return Status::error("write: more pieces than one write takes");
  all[0] = client.head;
  std::size_t count = 1;
  for (std::string_view p : pieces) all[count++] = p;
  const std::span<const std::string_view> with_head(all, count);
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may use a kept connection; a resend dials. It can repeat everything
    // because with_head still holds the head and first frame. Earlier chunks are not kept, so a
    // failure in a later write ends the request.
    std::unique_ptr<KeptConnection> c = attempt == 0 ? client.pool.take(client.key) : nullptr;
    const bool reused = c != nullptr;
    if (!reused) {
      if (Status s = client.dial(c); !s.ok()) {
        uploading_ = false;
        return s;
      }
    }
    std::size_t written = 0;
    Status s = c->tcp->write(with_head, written);
    if (!s.ok()) {
      if (may_resend_after_write_failure(reused, method_, written)) continue;
      uploading_ = false;
      return s;
    }
    client.active = std::move(c);
    client.body_done = false;
    head_sent_ = true;
    return Status();
  }
}

Status ChunkedRequest::answered(HttpClient::Impl& client, const Status& write_failure) {
  uploading_ = false;
  bool got_bytes = false;
  Status s = client.read_head(&got_bytes);
  const int status = client.data.status;
  // The connection goes even after a readable answer: the body on it was never finished, so it
  // cannot carry another request.
  client.drop_active();
  if (!s.ok()) return write_failure.ok() ? s : write_failure;
  early_status_ = status;
  if (status == 202) return Status::error("answered 202 before the request was over");
  return Status::error("got unexpected status code: " + std::to_string(status));
}

Status ChunkedRequest::send(HttpClient::Impl& client, std::string_view bytes) {
  // A 64-bit size takes at most 16 hex digits, with CR LF and the terminator 19 bytes in all; 300
  // bytes give "12c\r\n".
  char size_line[24];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
  const std::string_view pieces[] = {std::string_view(size_line, static_cast<std::size_t>(n)),
                                     bytes, "\r\n"};
  return write(client, pieces);
}

Status ChunkedRequest::finish(HttpClient::Impl& client, std::span<const HttpHeader> trailers,
                              HttpReply& reply) {
  reply.status_ = 0;
  // Size 0 ends the body, trailer lines follow and an empty line closes them: a trailer A with
  // value b gives "0\r\nA: b\r\n\r\n". If no chunk was sent before, write puts the head in front
  // and the body is empty.
  frame_.assign("0\r\n");
  for (const HttpHeader& h : trailers) {
    if (!is_token(h.name) || !is_field_value(h.value)) {
      uploading_ = false;
      client.drop_active();
      return Status::error("invalid trailer value");
    }
    frame_ += h.name;
    frame_ += ": ";
    frame_ += h.value;
    frame_ += "\r\n";
  }
  frame_ += "\r\n";
  const std::string_view last[] = {frame_};
  Status s = write(client, last);
  uploading_ = false;
  if (!s.ok()) return s;
  bool got_bytes = false;
  s = client.read_head(&got_bytes);
  if (!s.ok()) {
    client.active.reset();
    return s;
  }
  return client.end_head(reply);
}

}  // namespace function_service
