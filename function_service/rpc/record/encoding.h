// Self-describing binary records, as the legacy RPC peer speaks them. A RecordType statically
// describes one C++ record (field names, kinds, member accessors) and is shared by encoder and
// decoder. A RecordEncoder writes one outgoing stream and sends each type's description once,
// before its first value; a RecordDecoder reads one incoming stream, learns the peer's types from
// its descriptions and matches fields by name. Neither is thread-safe: one per stream direction.
// The decoder trusts nothing from the wire: lengths and counts are checked against bytes really
// received, nesting is bounded, and failures come back as Status values, never as exceptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"

namespace function_service {

struct RecordType;

enum class FieldKind : std::uint8_t {
  kBool,       // bool
  kInt32,      // std::int32_t
  kInt64,      // std::int64_t
  kUint64,     // std::uint64_t
  kText,       // std::string
  kBytes,      // std::string
  kBytesView,  // std::string_view; decoded as a view into the message bytes
  kRecord,     // a nested record, always sent
  kOptional,   // std::unique_ptr<record>; not sent when null
  kList,       // std::vector<record>; sent as a list of references to records
};

// One field of a record. Accessors are plain function pointers so a RecordType can be a constant.
struct RecordField {
  std::string_view name;
  FieldKind kind;
  const RecordType* type = nullptr;  // kRecord, kOptional, kList: the nested record
  void* (*member)(void* record) = nullptr;
  // kOptional (0 or 1 element) and kList only.
  std::size_t (*count)(const void* member) = nullptr;
  const void* (*element)(const void* member, std::size_t index) = nullptr;
  void* (*add)(void* member) = nullptr;  // the pointee (created if null) or a new last element
};

// A record type. Its wire type numbers (and that of the list of it) are assigned process-wide
// from 65 upward on first use, depth first in field order; see record_type_id.
struct RecordType {
  std::string_view name;
  std::span<const RecordField> fields;
  mutable std::atomic<std::int32_t> id{0};
  mutable std::atomic<std::int32_t> list_id{0};
};

// The wire type numbers of `type` and of a list of it, assigned on first call (thread-safe).
std::int32_t record_type_id(const RecordType& type);
std::int32_t list_type_id(const RecordType& type);

// Field declarations: kFields[] = {text_field<&Header::service_method>("ServiceMethod"), ...}.
namespace record_detail {
template <typename T>
struct MemberPointer;
template <typename C, typename M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};
template <auto M>
using ClassOf = typename MemberPointer<decltype(M)>::Class;
template <auto M>
using MemberOf = typename MemberPointer<decltype(M)>::Member;
template <typename>
struct Pointee;
template <typename T>
struct Pointee<std::unique_ptr<T>> {
  using Type = T;
};

template <auto M>
constexpr RecordField make_field(std::string_view name, FieldKind kind, const RecordType* type) {
  RecordField f{name, kind, type};
  f.member = [](void* record) -> void* { return &(static_cast<ClassOf<M>*>(record)->*M); };
  return f;
}
}  // namespace record_detail

template <auto M>
constexpr RecordField text_field(std::string_view name) {
  static_assert(std::is_same_v<record_detail::MemberOf<M>, std::string>);
  return record_detail::make_field<M>(name, FieldKind::kText, nullptr);
}

template <auto M>
constexpr RecordField bytes_field(std::string_view name) {
  using T = record_detail::MemberOf<M>;
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>);
  return record_detail::make_field<M>(
      name, std::is_same_v<T, std::string> ? FieldKind::kBytes : FieldKind::kBytesView, nullptr);
}

// bool, std::int32_t, std::int64_t or std::uint64_t.
template <auto M>
constexpr RecordField plain_field(std::string_view name) {
  using T = record_detail::MemberOf<M>;
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>);
  constexpr FieldKind kind = std::is_same_v<T, bool>           ? FieldKind::kBool
                             : std::is_same_v<T, std::int32_t> ? FieldKind::kInt32
                             : std::is_same_v<T, std::int64_t> ? FieldKind::kInt64
                                                               : FieldKind::kUint64;
  return record_detail::make_field<M>(name, kind, nullptr);
}

template <auto M>
constexpr RecordField record_field(std::string_view name, const RecordType* type) {
  return record_detail::make_field<M>(name, FieldKind::kRecord, type);
}

template <auto M>
constexpr RecordField optional_field(std::string_view name, const RecordType* type) {
  using P = record_detail::MemberOf<M>;
  using T = typename record_detail::Pointee<P>::Type;
  RecordField f = record_detail::make_field<M>(name, FieldKind::kOptional, type);
  f.count = [](const void* m) -> std::size_t { return *static_cast<const P*>(m) ? 1 : 0; };
  f.element = [](const void* m, std::size_t) -> const void* {
    return static_cast<const P*>(m)->get();
  };
  f.add = [](void* m) -> void* {
    P& p = *static_cast<P*>(m);
    if (!p) p = std::make_unique<T>();
    return p.get();
  };
  return f;
}

template <auto M>
constexpr RecordField list_field(std::string_view name, const RecordType* type) {
  using V = record_detail::MemberOf<M>;
  RecordField f = record_detail::make_field<M>(name, FieldKind::kList, type);
  f.count = [](const void* m) -> std::size_t { return static_cast<const V*>(m)->size(); };
  f.element = [](const void* m, std::size_t i) -> const void* {
    return &(*static_cast<const V*>(m))[i];
  };
  f.add = [](void* m) -> void* { return &static_cast<V*>(m)->emplace_back(); };
  return f;
}

// Writes one outgoing stream. Our lists hold values, never absent references, so there is
// nothing the encoder has to refuse and encode cannot fail.
class RecordEncoder {
 public:
  // Appends to `out` the descriptions this stream has not carried yet that `type` needs, then
  // the message holding `value`, which must point to the C++ record `type` describes.
  void encode(const RecordType& type, const void* value, std::string& out);

 private:
  std::vector<std::int32_t> described_;
};

// Where a decoder gets its bytes (a connection's buffered reader, a string in tests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads between 1 and n (> 0) bytes into dst and sets *got; at the end of the stream sets
  // *got to 0 and returns ok.
  virtual Status read_some(char* dst, std::size_t n, std::size_t* got) = 0;
};

// A ByteSource over bytes in memory, optionally handing them out at most `chunk` at a time.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(bytes), chunk_(chunk) {}
  Status read_some(char* dst, std::size_t n, std::size_t* got) override;

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

// Why the last read or skip failed.
enum class DecodeFailure : std::uint8_t {
  kNone,
  kEndOfStream,  // the stream ended (or the source failed) cleanly before a message
  kTruncated,    // the stream ended (or the source failed) inside a message
  kMalformed,    // bytes that cannot be decoded, or do not fit the expected record
};

// Reads one incoming stream. A failed read consumed whole messages only, so the next read
// starts at a message boundary; after a framing error (a bad or oversized length) every later
// read fails too, since no boundary can be found any more.
class RecordDecoder {
 public:
  explicit RecordDecoder(ByteSource& source);
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Consumes description messages up to and including the next value message and decodes it
  // into `value`, a freshly constructed C++ record of `type` (fields not received keep their
  // value). kBytesView fields view the value message's bytes: held in `*storage` when given
  // (the caller keeps that string alive and unmoved), else in a buffer the next call reuses.
  // On failure `value` may be partly filled.
  Status read(const RecordType& type, void* value, std::string* storage = nullptr);

  // Like read, but checks and discards the value whatever its type; `storage` as for read.
  Status skip(std::string* storage = nullptr);

  DecodeFailure failure() const { return failure_; }

 private:
  struct Types;

  Status read_message(std::string& buffer, bool first);
  // Reads messages up to the next value message, learning the descriptions met on the way;
  // leaves the value's type number in `id` and its body at buffer[body..].
  Status next_value(std::string& buffer, std::int64_t& id, std::size_t& body);
  Status read_exact(char* dst, std::size_t n);
  Status fail(DecodeFailure failure, std::string message);

  ByteSource& source_;
  std::unique_ptr<Types> types_;
  std::string buffer_;
  DecodeFailure failure_ = DecodeFailure::kNone;
  bool broken_ = false;
  std::string broken_message_;
};

// Wire primitives, for tests and tools that build messages by hand.
void append_uint(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);

}  // namespace function_service
