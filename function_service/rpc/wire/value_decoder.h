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
  ValueDecoder(const WireTable& table, const FieldMatcher& matcher)
      : table_(table), matcher_(matcher) {}

  // `value` is the C++ record `type` describes; (id, type) must have passed matcher.match().
  Status decode_record(Cursor& r, const RecordType& type, std::int64_t id, void* value,
                       int depth) const;
  Status skip(Cursor& r, std::int64_t id, int depth) const;

 private:
  Status decode_field(Cursor& r, const RecordType& type, const RecordField& f, std::int64_t id,
                      void* record, int depth) const;

  const WireTable& table_;
  const FieldMatcher& matcher_;
};

}  // namespace function_service
