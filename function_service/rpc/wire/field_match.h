// Field matching: whether values of a received record type can fill one of our records, and
// which received field fills which expected field. Fields match by name; received fields we lack
// are skipped, expected fields not received keep their zero value. A field whose type does not
// fit, or a received record sharing no field with ours when both have fields, is refused
// (kCorrupt). Matches are worked out once per (received type, expected record) pair and kept.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rpc/wire/record_type.h"
#include "rpc/wire/wire_table.h"

namespace function_service {

class FieldMatcher {
 public:
  explicit FieldMatcher(const WireTable& table) : table_(table) {}

  // Checks that values of wire type `id` can fill `type`, through every record reachable from
  // it. Matches made during a failed check are dropped, so the check fails again next time.
  Status match(const RecordType& type, std::int64_t id);

  // Per received field of wire type `id`, the index of the expected field of `type` it fills, or
  // -1 to skip it. Only for pairs that match() accepted.
  const std::vector<int>& fields(std::int64_t id, const RecordType& type) const {
    return matches_.find({id, &type})->second;
  }

 private:
  using Key = std::pair<std::int64_t, const RecordType*>;

  Status match_record(const RecordType& type, std::int64_t id, int depth, std::vector<Key>& added);
  Status match_field(const RecordType& type, const RecordField& f, std::int64_t id, int depth,
                     std::vector<Key>& added);

  const WireTable& table_;
  std::map<Key, std::vector<int>> matches_;
};

}  // namespace function_service
