// A record value is, per sent field, the step from the previous field number and the field's
// value, then a 0; empty and zero fields are not sent (encoder.cpp). A message is its length,
// then the record's type number and the value. What is written straight is put together on the
// stack where it is small, and appended in one step.
#include "rpc/reply_encoding.h"

#include <cstring>

#include "rpc/wire/coding.h"

namespace function_service {
namespace {

// Room for a large reply made once: grown by doubling instead, a queue holding a payload of many
// megabytes would be copied at each step and held twice meanwhile.
constexpr std::size_t kLarge = 64 * 1024;
// The most a reply header gathered on the stack may take.
constexpr std::size_t kSmall = 256;

// A string is its length, then its bytes.
std::size_t string_size(std::string_view s) {
  return uint_size(s.size()) + s.size();
}

char* write_string(char* p, std::string_view s) {
  p = write_uint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A ResponseHeader holding the call's ServiceMethod and Seq, and `error`, as `body` bytes at `p`
// after their length.
char* write_header(char* p, std::size_t body, std::uint64_t id, const RequestHeader& call,
                   std::string_view error) {
  p = write_uint(write_uint(p, body), id);
  int prev = -1;
  if (!call.service_method.empty()) {
    *p++ = static_cast<char>(0 - prev);
    p = write_string(p, call.service_method);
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
  *p++ = 0;
  return p;
}

void append_header(std::string& out, const RequestHeader& call, std::string_view error) {
  const std::uint64_t id = zigzag(record_type_id(kResponseHeaderRecord));
  const std::size_t body =
      uint_size(id) + (!call.service_method.empty() ? 1 + string_size(call.service_method) : 0) +
      (call.seq != 0 ? 1 + uint_size(call.seq) : 0) +
      (!error.empty() ? 1 + string_size(error) : 0) + 1;
  const std::size_t total = uint_size(body) + body;
  if (total <= kSmall) {
    char bytes[kSmall];
    out.append(bytes, static_cast<std::size_t>(write_header(bytes, body, id, call, error) - bytes));
    return;
  }
  const std::size_t at = out.size();
  if (total >= kLarge && total > out.capacity() - at) out.reserve(at + total);
  out.resize(at + total);
  write_header(out.data() + at, body, id, call, error);
}

// An InvocationResponse without error: the payload is appended after its length, not copied
// over room made for it, which would first be cleared.
void append_response(std::string& out, const InvocationResponse& r) {
  const std::uint64_t id = zigzag(record_type_id(kInvocationResponseRecord));
  const std::size_t size = r.payload.size();
  const std::size_t head = uint_size(id) + (size != 0 ? 1 + uint_size(size) : 0);
  const std::size_t body = head + size + 1;
  const std::size_t total = uint_size(body) + body;
  if (total >= kLarge && total > out.capacity() - out.size()) out.reserve(out.size() + total);
  char bytes[32];
  char* p = write_uint(write_uint(bytes, body), id);
  if (size != 0) {
    *p++ = 1;
    p = write_uint(p, size);
  }
  out.append(bytes, static_cast<std::size_t>(p - bytes));
  out.append(r.payload);
  out.push_back(0);
}

// A record without fields: its type number alone.
void append_empty(std::string& out, const RecordType& type) {
  const std::uint64_t id = zigzag(record_type_id(type));
  char bytes[16];
  char* p = write_uint(write_uint(bytes, uint_size(id) + 1), id);
  *p++ = 0;
  out.append(bytes, static_cast<std::size_t>(p - bytes));
}

}  // namespace

void encode_reply(RecordEncoder& encoder, const RequestHeader& call, std::string_view error,
                  const RecordType& type, const void* record, std::string& out) {
  if (encoder.described(kResponseHeaderRecord)) {
    append_header(out, call, error);
  } else {
    const ResponseHeader header{call.service_method, call.seq, std::string(error)};
    encoder.encode(kResponseHeaderRecord, &header, out);
  }
  if (!encoder.described(type)) {
    encoder.encode(type, record, out);
  } else if (&type == &kInvocationResponseRecord &&
             static_cast<const InvocationResponse*>(record)->error == nullptr) {
    append_response(out, *static_cast<const InvocationResponse*>(record));
  } else if (type.fields.empty()) {
    append_empty(out, type);
  } else {
    encoder.encode(type, record, out);
  }
}

}  // namespace function_service
