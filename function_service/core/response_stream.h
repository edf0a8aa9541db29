// A streaming handler's response on its way: ResponseStream buffers what the handler writes and
// hands it in pieces to the transport's ResponseSink, which sends each piece at once. Without a
// sink the pieces are gathered into one payload, for a transport that replies only once: at most
// kMaxGathered bytes, what one reply of the service may carry, held once (no second copy); past
// that the response fails with kResponseTooLarge and later writes are refused.
// One invocation's, used on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "core/invocation.h"
#include "function_service/response_writer.h"

namespace function_service {

// How a transport sends a response in pieces. begin comes before the first piece, end after the
// last, with the error when the response failed after bytes had left. The first failure is the
// transport's to keep and report; the stream sends nothing more after it.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Status begin(std::string_view content_type) = 0;
  // REQUIRES: `bytes` is not empty.
  virtual Status send(std::string_view bytes) = 0;
  virtual Status end(const FunctionError* error) = 0;
};

inline constexpr std::string_view kDefaultStreamType = "application/octet-stream";
inline constexpr std::size_t kMaxGathered = 6291556;
inline constexpr std::string_view kResponseTooLarge = "Runtime.ResponseSizeTooLarge";
inline constexpr std::string_view kHttpIntegrationType =
    "application/vnd.awslambda.http-integration-response";

class ResponseStream {
 public:
  explicit ResponseStream(ResponseSink* sink, std::size_t max_gathered = kMaxGathered)
      : sink_(sink), max_gathered_(max_gathered), writer_(this) {}
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // The handler's writer; from then on the response is a stream.
  ResponseWriter& open() {
    opened_ = true;
    return writer_;
  }
  bool opened() const { return opened_; }
  // Whether any byte has left (to the sink, or into the gathered payload).
  bool started() const { return started_; }
  // The error the handler gave through the writer, if any.
  const FunctionError* failure() const { return failed_ ? &failure_ : nullptr; }

  // The writer's operations.
  bool set_content_type(std::string_view type);
  bool write_http_head(const HttpResponseHead& head);
  bool write(std::string_view bytes);
  bool flush();
  void fail(std::string_view message, std::string_view type);
  bool ok() const { return !failed_ && !broken_; }
  std::uint64_t bytes_written() const { return written_; }

  // Ends the stream after the handler: a success sends what is left and ends it (then the
  // gathered payload, without a sink, moves to `response`); an error after the start ends it
  // with that error. Returns whether the response went out as a stream, so that nothing is left
  // to report but `response.error`'s ShouldExit.
  bool finish(const FunctionError* error, InvocationResponse& response);

 private:
  bool send(std::string_view bytes);
  bool gather(std::string_view bytes);
  bool end_stream(const FunctionError* error, InvocationResponse& response);

  ResponseSink* sink_;
  const std::size_t max_gathered_;
  ResponseWriter writer_;
  bool opened_ = false;
  bool started_ = false;
  bool failed_ = false;
  bool broken_ = false;  // the sink failed: nothing more goes out
  bool finished_ = false;
  bool streamed_ = false;
  std::uint64_t written_ = 0;
  std::string_view content_type_ = kDefaultStreamType;
  std::string own_type_;  // a content type the handler set
  std::string buffer_;
  std::string gathered_;
  FunctionError failure_;
};

}  // namespace function_service
