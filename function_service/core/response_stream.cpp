#include "core/response_stream.h"

#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "core/context_access.h"
#include "core/json_writer.h"
#include "core/type_name.h"

namespace function_service {

// Between a function URL answer's head and its body.
constexpr std::string_view kHeadDelimiter{"\0\0\0\0\0\0\0\0", 8};

bool ResponseStream::set_content_type(std::string_view type) {
  // A value the service's HTTP head could not carry would lose the whole response later.
  if (written_ > 0 || started_ || !is_field_value(type)) return false;
  own_type_.assign(type);
  content_type_ = own_type_;
  return true;
}

namespace {

// The head's fields as one JSON object: a name repeated (in any letter case) is one member, its
// values joined by ", " in order, under the first spelling. False for a name that is not a
// token or a value an HTTP field could not hold.
bool append_head_fields(std::string& out,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::size_t> firsts;  // index of each name's first occurrence
  std::vector<std::string> values;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (!is_token(name) || !is_field_value(value)) return false;
    std::size_t k = 0;
    while (k < firsts.size() && !equals_ignoring_ascii_case(headers[firsts[k]].first, name)) ++k;
    if (k == firsts.size()) {
      firsts.push_back(i);
      values.push_back(value);
    } else {
      values[k] += ", ";
      values[k] += value;
    }
  }
  out += '{';
  for (std::size_t k = 0; k < firsts.size(); ++k) {
    if (k > 0) out += ',';
    append_json_string(out, headers[firsts[k]].first);
    out += ':';
    append_json_string(out, values[k]);
  }
  out += '}';
  return true;
}

}  // namespace

bool ResponseStream::write_http_head(const HttpResponseHead& head) {
  if (written_ > 0 || started_ || !ok()) return false;
  std::string prelude = "{\"statusCode\":" + std::to_string(head.status_code) + ",\"headers\":";
  if (!append_head_fields(prelude, head.headers)) return false;
  prelude += ",\"cookies\":[";
  for (std::size_t i = 0; i < head.cookies.size(); ++i) {
    if (!is_field_value(head.cookies[i])) return false;
    if (i > 0) prelude += ',';
    append_json_string(prelude, head.cookies[i]);
  }
  prelude += "]}";
  prelude += kHeadDelimiter;
  // The type goes with the head's first bytes; a write that fails leaves the stream as it was.
  const std::string_view before = content_type_;
  content_type_ = kHttpIntegrationType;
  if (write(prelude)) return true;
  content_type_ = before;
  return false;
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
  if (sink_ == nullptr) return gather(bytes);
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

bool ResponseStream::gather(std::string_view bytes) {
  if (failed_) return false;
  if (bytes.size() > max_gathered_ - gathered_.size()) {
    fail("response payload size exceeded maximum allowed payload size (" +
             std::to_string(max_gathered_) + " bytes)",
         {});
    failure_.type = kResponseTooLarge;
    return false;
  }
  // Past the first buffer the bound is taken at once: growing by doubling would copy the
  // payload and hold up to twice it. Pages not written cost no memory.
  const std::size_t needed = gathered_.size() + bytes.size();
  if (needed > gathered_.capacity() && needed > kStreamBuffer) gathered_.reserve(max_gathered_);
  gathered_.append(bytes);
  started_ = true;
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
    const bool fits = gather(buffer_);
    buffer_.clear();
    if (!fits) return false;  // the caller reports failure()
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
