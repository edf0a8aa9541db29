// The writer a streaming handler is given: its response leaves in pieces while it runs.
//
//   void handle(std::string_view payload, function_service::ResponseWriter& out) {
//     out.write("first part");
//     out.flush();              // on its way now, as one piece
//     out.write("second part");
//   }                           // what is left goes when the handler returns
//
// Bytes wait in a buffer of kStreamBuffer bytes until flush(), until the buffer is full, or until
// the handler returns, so memory stays the same however long the response. A failure before any
// byte has left is reported like a handler's error; after that the response ends as failed and
// the error travels with its end. The writer belongs to one invocation, on the handler's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace function_service {

class ResponseStream;

inline constexpr std::size_t kStreamBuffer = 64 * 1024;

// The head of an answer to a function URL: the status code, the headers and the cookies
// (each a Set-Cookie value) that go before the body.
struct HttpResponseHead {
  int status_code = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> cookies;
};

class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The response's content type, "application/octet-stream" unless set. False, changing
  // nothing, once bytes were written or for a value an HTTP field cannot hold (a control byte
  // other than the tab: CR, LF, NUL, DEL, ...).
  bool set_content_type(std::string_view type);
  // Starts a function URL's answer with its head (content type
  // "application/vnd.awslambda.http-integration-response"); what is written next is the body.
  // A header name given more than once (in any letter case) becomes one header, its values
  // joined by ", " in order. False, changing nothing, once bytes were written, or for a header
  // name that is not an HTTP token or a header value or cookie with a control byte but the tab.
  bool write_http_head(const HttpResponseHead& head);
  // Adds bytes to the response. False once the response has failed or its connection broke:
  // nothing more will reach the caller.
  bool write(std::string_view bytes);
  // Sends what is buffered now, as one piece.
  bool flush();
  // Ends the response as failed with `message` and `type`; later writes are dropped.
  void fail(std::string_view message, std::string_view type);

  bool ok() const;
  // Bytes written so far, sent or buffered.
  std::uint64_t bytes_written() const;

 private:
  friend class ResponseStream;
  explicit ResponseWriter(ResponseStream* stream) : stream_(stream) {}
  ResponseStream* stream_;
};

}  // namespace function_service
