// Record types: the static description of a C++ record (field names, kinds, member accessors)
// that the encoder and the decoder share, and the wire type numbers the process gives each record
// type and the list of it. Declare fields with the *_field helpers; a RecordType can be constinit.
// Field names are the peer's and short (a received name longer than kMaxFieldName never matches).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace function_service {

struct RecordType;

// The longest field name the decoder keeps from a peer's description; ours are all shorter.
constexpr std::size_t kMaxFieldName = 255;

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

}  // namespace function_service
