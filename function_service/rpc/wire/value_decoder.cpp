/*
 * Turns one received record value into fields of a C++ object, reading everything from a single
 * Cursor that moves forward only. decode_record walks the incoming field deltas and uses the match
 * to find where each value belongs; nested records, optionals and lists go through decode_field,
 * which calls back into decode_record. A field without a counterpart goes to skip, which walks the
 * value by its received type so that the cursor lands on the next delta. A failure stops the walk
 * at once and leaves the fields already written in place.
 */
#include "rpc/wire/value_decoder.h"

#include <string>
#include <string_view>

#include "rpc/wire/numbers.h"

namespace function_service {

// Inline in the loop over a record's fields, which calls it for every field received.
[[gnu::always_inline]] inline Status ValueDecoder::decode_field(Cursor& r, const RecordType& type,
                                                                const RecordField& f,
                                                                const RecordMatch* nested,
                                                                void* record, int depth) const {
  void* m = f.member(record);
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string_view s;
  switch (f.kind) {
    case FieldKind::kBool:
      FS_RETURN_IF_ERROR(r.uint(u));
      if (u > 1) return record_error(type.name, "invalid boolean in field " + std::string(f.name));
      *static_cast<bool*>(m) = u == 1;
      return Status();
    case FieldKind::kInt32:
      FS_RETURN_IF_ERROR(r.sint(i));
      // The value is read as 64 bits and checked before the cast, so 2147483648 is refused rather
      // than narrowed to a different number.
      if (i < INT32_MIN || i > INT32_MAX) {
        return record_error(type.name, "value " + std::to_string(i) + " of field " +
                                           std::string(f.name) + " is out of range");
      }
      *static_cast<std::int32_t*>(m) = static_cast<std::int32_t>(i);
      return Status();
    case FieldKind::kInt64:
      return r.sint(*static_cast<std::int64_t*>(m));
    case FieldKind::kUint64:
      return r.uint(*static_cast<std::uint64_t*>(m));
    case FieldKind::kText:
    case FieldKind::kBytes:
      FS_RETURN_IF_ERROR(r.bytes(s));
      static_cast<std::string*>(m)->assign(s);
      return Status();
    case FieldKind::kBytesView:
      // The field receives a view, not a copy, so the bytes it points at must outlive the record.
      return r.bytes(*static_cast<std::string_view*>(m));
    case FieldKind::kRecord:
      // The three kinds that reach decode_record dereference `nested`, so their match entry must
      // not be null.
      return decode_record(r, *f.type, *nested, m, depth);
    case FieldKind::kOptional:
      return decode_record(r, *f.type, *nested, f.add(m), depth);
    case FieldKind::kList: {
      FS_RETURN_IF_ERROR(r.count(u));
      for (std::uint64_t e = 0; e < u; ++e) {
        // Elements get the list's own depth, since decode_record already added a level for the
        // field.
        FS_RETURN_IF_ERROR(decode_record(r, *f.type, *nested, f.add(m), depth));
      }
      return Status();
    }
  }
  return Status();
}

Status ValueDecoder::decode_record(Cursor& r, const RecordType& type, const RecordMatch& match,
                                   void* value, int depth) const {
  if (depth > wire::kMaxDepth) return record_error(type.name, "values nest too deeply");
  const WireType& wt = *match.wire;
  std::size_t next = 0;  // the lowest field number the next delta may reach
  for (;;) {
    std::uint64_t delta = 0;
    if (!r.take_uint(delta)) return r.failure();
    // A zero delta ends the record; fields the peer did not send are not touched here and keep
    // their earlier contents.
    if (delta == 0) return Status();
    // `next` never exceeds the field count, so the subtraction cannot wrap. With 3 fields, deltas
    // 1 and 2 select fields 0 and 2; `next` is then 3 and only a zero delta is accepted.
    if (delta > wt.fields.size() - next) {
      return record_error(type.name, "field number out of range");
    }
    const std::size_t field = next + delta - 1;
    next = field + 1;
    // `match.fields` and `match.nested` are indexed by the peer's field position, `type.fields` by
    // ours.
    const int mine = match.fields[field];
    if (mine < 0) {
      FS_RETURN_IF_ERROR(skip(r, wt.fields[field].id, depth + 1));
      continue;
    }
    // The kinds most fields are, read here without a Status each.
    const RecordField& f = type.fields[mine];
    std::string_view s;
    switch (f.kind) {
      case FieldKind::kText:
      case FieldKind::kBytes:
        if (!r.take_bytes(s)) return r.failure();
        static_cast<std::string*>(f.member(value))->assign(s);
        continue;
      case FieldKind::kBytesView:
        if (!r.take_bytes(*static_cast<std::string_view*>(f.member(value)))) return r.failure();
        continue;
      case FieldKind::kUint64:
        if (!r.take_uint(*static_cast<std::uint64_t*>(f.member(value)))) return r.failure();
        continue;
      case FieldKind::kInt64:
        if (!r.take_int(*static_cast<std::int64_t*>(f.member(value)))) return r.failure();
        continue;
      default:
        FS_RETURN_IF_ERROR(decode_field(r, type, f, match.nested[field], value, depth + 1));
    }
  }
}

Status ValueDecoder::skip(Cursor& r, std::int64_t id, int depth) const {
  // Received types may refer to themselves, so this limit is what bounds the recursion.
  if (depth > wire::kMaxDepth) return corrupt("values nest too deeply");
  std::uint64_t u = 0;
  std::string_view s;
  switch (id) {
    case wire::kBool:
    case wire::kInt:
    case wire::kUint:
    case wire::kFloat:
      return r.uint(u);
    case wire::kComplex:
      // A complex value is two numbers in a row, and both must be consumed.
      FS_RETURN_IF_ERROR(r.uint(u));
      return r.uint(u);
    case wire::kBytes:
    case wire::kText:
      return r.bytes(s);
    case wire::kInterface:
      FS_RETURN_IF_ERROR(r.bytes(s));
      if (!s.empty()) return corrupt("interface values are not supported");
      return Status();
  }
  const WireType* found = table_.find(id);
  if (found == nullptr) return corrupt("unknown type " + std::to_string(id));
  const WireType& t = *found;
  switch (t.kind) {
    case WireType::Kind::kRecord: {
      std::size_t next = 0;
      for (;;) {
        FS_RETURN_IF_ERROR(r.uint(u));
        if (u == 0) return Status();
        if (u > t.fields.size() - next) return corrupt("field number out of range");
        const std::size_t field = next + u - 1;
        next = field + 1;
        FS_RETURN_IF_ERROR(skip(r, t.fields[field].id, depth + 1));
      }
    }
    case WireType::Kind::kList:
    case WireType::Kind::kArray:
      FS_RETURN_IF_ERROR(r.count(u));
      for (std::uint64_t e = 0; e < u; ++e) FS_RETURN_IF_ERROR(skip(r, t.elem, depth + 1));
      return Status();
    case WireType::Kind::kMap:
      FS_RETURN_IF_ERROR(r.count(u));
      // Keys and elements alternate: a count of 2 means four values to walk.
      for (std::uint64_t e = 0; e < u; ++e) {
        FS_RETURN_IF_ERROR(skip(r, t.key, depth + 1));
        FS_RETURN_IF_ERROR(skip(r, t.elem, depth + 1));
      }
      return Status();
    case WireType::Kind::kMarshalled:
      return r.bytes(s);
  }
  return Status();
}

}  // namespace function_service
