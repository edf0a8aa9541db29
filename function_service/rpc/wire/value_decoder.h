// Value decoding: fills one of our records from a received record value, following the field
// matches FieldMatcher accepted, or walks a value of any received type to check and discard it.
// Nesting is bounded (wire::kMaxDepth); every failure is kCorrupt. Lists grow element by element
// as elements really arrive, never by their announced count alone.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "rpc/wire/cursor.h"
#include "rpc/wire/field_match.h"
#include "rpc/wire/record_type.h"
#include "rpc/wire/wire_table.h"

namespace function_service {

class ValueDecoder {
 public:
  explicit ValueDecoder(const WireTable& table) : table_(table) {}

  // `value` is the C++ record `type` describes; `match` is what FieldMatcher::match gave for it.
  Status decode_record(Cursor& r, const RecordType& type, const RecordMatch& match, void* value,
                       int depth) const;
  Status skip(Cursor& r, std::int64_t id, int depth) const;

 private:
  Status decode_field(Cursor& r, const RecordType& type, const RecordField& f,
                      const RecordMatch* nested, void* record, int depth) const;

  const WireTable& table_;
};

}  // namespace function_service
