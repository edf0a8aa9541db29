// A record value is, per sent field, the step from the previous field number and the field's
// value, then a 0; empty and zero fields are not sent (encoder.cpp). A message is its length,
// then the record's type number and the value.
#include "rpc/reply_encoding.h"

#include <cstring>
#include <string_view>

#include "rpc/wire/coding.h"

namespace function_service {
namespace {

// Room for a large reply made once: grown by doubling instead, a queue holding a payload of many
// megabytes would be copied at each step and held twice meanwhile.
constexpr std::size_t kLarge = 64 * 1024;

// A string is its length, then its bytes.
std::size_t string_size(std::string_view s) {
  return uint_size(s.size()) + s.size();
}

char* write_string(char* p, std::string_view s) {
  p = write_uint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Makes room for a message of `body` bytes, the first `head` of them written here, and returns
// where the body begins.
char* start_message(std::string& out, std::size_t body, std::size_t head) {
  const std::size_t at = out.size();
  const std::size_t total = uint_size(body) + body;
  if (total >= kLarge && total > out.capacity() - at) out.reserve(at + total);
  out.resize(at + uint_size(body) + head);
  return write_uint(out.data() + at, body);
}

// A ResponseHeader: the call's ServiceMethod and Seq, and the error.
void write_header(std::string& out, const RequestHeader& call, std::string_view error) {
  const std::uint64_t id = zigzag(record_type_id(kResponseHeaderRecord));
  const std::string_view method = call.service_method;
  const std::size_t body = uint_size(id) + (!method.empty() ? 1 + string_size(method) : 0) +
                           (call.seq != 0 ? 1 + uint_size(call.seq) : 0) +
                           (!error.empty() ? 1 + string_size(error) : 0) + 1;
  char* p = write_uint(start_message(out, body, body), id);
  int prev = -1;
  if (!method.empty()) {
    *p++ = static_cast<char>(0 - prev);
    p = write_string(p, method);
    prev = 0;
  }
  if (call.seq != 0) {
    *p++ = static_cast<char>(1 - prev);
    p = write_uint(p, call.seq);
    prev = 1;
  }
  if (!error.empty()) {
    *p++ = static_cast<char>(2 - prev);
    p = write_string(p, error);
  }
  *p = 0;
}

// The payload is appended, not written over room made for it, which would first be cleared.
void write_response(std::string& out, const InvocationResponse& r) {
  const std::uint64_t id = zigzag(record_type_id(kInvocationResponseRecord));
  const std::size_t size = r.payload.size();
  const std::size_t head = uint_size(id) + (size != 0 ? 1 + uint_size(size) : 0);
  char* p = write_uint(start_message(out, head + size + 1, head), id);
  if (size != 0) {
    *p++ = 1;
    write_uint(p, size);
    out.append(r.payload);
  }
  out.push_back(0);
}

void write_empty(std::string& out, const RecordType& type) {
  const std::uint64_t id = zigzag(record_type_id(type));
  char* p = write_uint(start_message(out, uint_size(id) + 1, uint_size(id) + 1), id);
  *p = 0;
}

}  // namespace

void encode_reply(RecordEncoder& encoder, const RequestHeader& call, std::string_view error,
                  const RecordType& type, const void* record, std::string& out) {
  if (encoder.described(kResponseHeaderRecord)) {
    write_header(out, call, error);
  } else {
    const ResponseHeader header{call.service_method, call.seq, std::string(error)};
    encoder.encode(kResponseHeaderRecord, &header, out);
  }
  if (!encoder.described(type)) {
    encoder.encode(type, record, out);
  } else if (&type == &kInvocationResponseRecord &&
             static_cast<const InvocationResponse*>(record)->error == nullptr) {
    write_response(out, *static_cast<const InvocationResponse*>(record));
  } else if (type.fields.empty()) {
    write_empty(out, type);
  } else {
    encoder.encode(type, record, out);
  }
}

}  // namespace function_service
