// HttpClient: HTTP/1.1 exchanges (no TLS) with the Runtime API, one at a time; not thread-safe.
// send() follows redirects and returns the last reply's head; HttpReply reads or drops the body,
// and the next send ends whatever is left of it. Failures are Status values: kTooLarge for a body
// above kMaxBodyBytes once decoded, kExhausted for a failed allocation.
//
// It serves a poll loop and keeps each cycle cheap: connections are kept and reused, a run of
// requests to one server parses its scheme and authority and chooses its proxy once, and every
// request leaves in one write, but for a chunked one, whose body leaves in pieces as it is made
// (open_chunked). A request that meets a dead reused connection before the server
// can have seen it goes again on a new one (resend_rule.h). Requests carry User-Agent and
// "Accept-Encoding: gzip", and gzip replies are inflated. The proxy comes from
// HTTP_PROXY/http_proxy and NO_PROXY/no_proxy, read at the first request (proxy.h).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "runtime_api/http/body_buffer.h"

namespace function_service {

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// Text a request borrows: its owner keeps it alive until the send returns. A temporary string
// does not convert, so an assignment cannot leave it dangling; a view says it is borrowed.
class BorrowedText {
 public:
  constexpr BorrowedText() = default;
  constexpr BorrowedText(std::string_view text) : text_(text) {}
  constexpr BorrowedText(const char* text) : text_(text) {}
  BorrowedText(const std::string& text) : text_(text) {}
  BorrowedText(std::string&&) = delete;

  constexpr operator std::string_view() const { return text_; }
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

struct HttpRequest {
  BorrowedText method;        // "GET" or "POST"
  BorrowedText url;           // absolute "http://host[:port]/path" URL, already checked
  BorrowedText content_type;  // empty: no Content-Type header
  BorrowedText body;
  bool has_body = false;                     // send Content-Length (even when the body is empty)
  std::span<const HttpHeader> headers = {};  // more fields, after Content-Type
};

class HttpClient;
class ChunkedRequest;

// The reply of the last exchange; valid until the next send on its client.
class HttpReply {
 public:
  int status() const { return status_; }
  // First value of the header, matched without regard to case; empty when missing.
  std::string_view header(std::string_view name) const;
  // Replaces `out`'s contents with the whole body (decompressed when gzip), keeping its capacity.
  // Capacity above 1 MiB that `out` kept from an earlier, larger body is released first.
  Status read_body(std::string& out);
  // Reads the whole body in bounded pieces and throws it away (no size cap, nothing kept).
  Status discard_body();
  // Ends the exchange; an unread body is drained or its connection dropped.
  Status close();

 private:
  friend class HttpClient;
  friend class ChunkedRequest;
  HttpClient* client_ = nullptr;
  int status_ = 0;
};

class HttpClient {
 public:
  explicit HttpClient(std::string user_agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, follows redirects and reads the last reply's status line and headers.
  Status send(const HttpRequest& request, HttpReply& reply);

  // A request whose body leaves in pieces (Transfer-Encoding: chunked), an exchange like send:
  // open_chunked aims it (its body and has_body unused); each send_chunk writes one chunk at
  // once, the head with the first; finish_chunked writes the last chunk with `trailers` and
  // reads the reply's head into `reply`. Only the first write goes again on a new connection,
  // when a kept one proved dead before any of it left; redirects are not followed, for the body
  // cannot be sent again. After a failure the request is over; a new send or open starts afresh.
  Status open_chunked(const HttpRequest& request);
  // REQUIRES: `data` is not empty (an empty chunk would end the body).
  Status send_chunk(std::string_view data);
  Status finish_chunked(std::span<const HttpHeader> trailers, HttpReply& reply);
  // An answer that came before the chunked body was over ends the request (RFC 9112 9.5):
  // send_chunk and finish_chunked then fail, and this is its status (0 when none came).
  int early_status() const;

 private:
  friend class HttpReply;
  friend class ChunkedRequest;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace function_service
