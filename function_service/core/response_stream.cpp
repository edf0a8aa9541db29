#include "core/response_stream.h"

#include <string>

#include "core/context_access.h"
#include "core/json_writer.h"
#include "core/type_name.h"

namespace function_service {

// Between a function URL answer's head and its body.
constexpr std::string_view kHeadDelimiter{"\0\0\0\0\0\0\0\0", 8};

bool ResponseStream::set_content_type(std::string_view type) {
  if (written_ > 0 || started_) return false;
  own_type_.assign(type);
  content_type_ = own_type_;
  return true;
}

bool ResponseStream::write_http_head(const HttpResponseHead& head) {
  if (written_ > 0 || started_) return false;
  content_type_ = kHttpIntegrationType;
  std::string prelude = "{\"statusCode\":" + std::to_string(head.status_code) + ",\"headers\":{";
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    if (i > 0) prelude += ',';
    append_json_string(prelude, head.headers[i].first);
    prelude += ':';
    append_json_string(prelude, head.headers[i].second);
  }
  prelude += "},\"cookies\":[";
  for (std::size_t i = 0; i < head.cookies.size(); ++i) {
    if (i > 0) prelude += ',';
    append_json_string(prelude, head.cookies[i]);
  }
  prelude += "]}";
  prelude += kHeadDelimiter;
  return write(prelude);
}

bool ResponseStream::write(std::string_view bytes) {
  if (!ok()) return false;
  written_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kStreamBuffer) {
    if (buffer_.capacity() < kStreamBuffer) buffer_.reserve(kStreamBuffer);
    buffer_.append(bytes);
    return true;
  }
  if (!flush()) return false;
  // A large write leaves as it is, without a copy.
  if (bytes.size() >= kStreamBuffer) return send(bytes);
  buffer_.append(bytes);
  return true;
}

bool ResponseStream::flush() {
  if (!ok()) return false;
  if (buffer_.empty()) return true;
  bool sent = send(buffer_);
  buffer_.clear();
  return sent;
}

void ResponseStream::fail(std::string_view message, std::string_view type) {
  if (failed_) return;
  failed_ = true;
  buffer_.clear();
  failure_.message.assign(message);
  failure_.type = bare_type_name(type);
}

bool ResponseStream::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (sink_ == nullptr) {
    gathered_.append(bytes);
    started_ = true;
    return true;
  }
  if (broken_) return false;
  if (!started_) {
    if (!sink_->begin(content_type_).ok()) {
      broken_ = true;
      return false;
    }
    started_ = true;
  }
  if (!sink_->send(bytes).ok()) {
    broken_ = true;
    return false;
  }
  return true;
}

bool ResponseStream::finish(const FunctionError* error, InvocationResponse& response) {
  if (finished_) return streamed_;
  finished_ = true;
  streamed_ = end_stream(error, response);
  return streamed_;
}

bool ResponseStream::end_stream(const FunctionError* error, InvocationResponse& response) {
  if (error == nullptr) error = failure();
  if (error != nullptr) {
    buffer_.clear();
    gathered_.clear();
    // Nothing left yet, or gathered only: an ordinary error report.
    if (!started_ || sink_ == nullptr) return false;
    if (!broken_ && !sink_->end(error).ok()) broken_ = true;
    return true;
  }
  if (sink_ == nullptr) {
    gathered_ += buffer_;
    buffer_.clear();
    response.payload = std::move(gathered_);
    return false;
  }
  if (!broken_ && !flush()) return true;
  if (!broken_ && !started_) {
    if (!sink_->begin(content_type_).ok()) broken_ = true;
    started_ = true;
  }
  if (!broken_ && !sink_->end(nullptr).ok()) broken_ = true;
  return true;
}

// The public writer's operations.

bool ResponseWriter::set_content_type(std::string_view type) {
  return stream_->set_content_type(type);
}
bool ResponseWriter::write_http_head(const HttpResponseHead& head) {
  return stream_->write_http_head(head);
}
bool ResponseWriter::write(std::string_view bytes) {
  return stream_->write(bytes);
}
bool ResponseWriter::flush() {
  return stream_->flush();
}
void ResponseWriter::fail(std::string_view message, std::string_view type) {
  stream_->fail(message, type);
}
bool ResponseWriter::ok() const {
  return stream_->ok();
}
std::uint64_t ResponseWriter::bytes_written() const {
  return stream_->bytes_written();
}

namespace handler_detail {

ResponseWriter* open_response(const Context& ctx) {
  ResponseStream* stream = ContextAccess::response(ctx);
  return stream != nullptr ? &stream->open() : nullptr;
}

}  // namespace handler_detail
}  // namespace function_service
