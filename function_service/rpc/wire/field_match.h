// Field matching: whether values of a received record type can fill one of our records, and
// which received field fills which expected field. Fields match by name; received fields we lack
// are skipped, expected fields not received keep their zero value. A field whose type does not
// fit, or a received record sharing no field with ours when both have fields, is refused
// (kCorrupt). Matches are worked out once per (received type, expected record) pair and kept,
// each linked to the matches of the records its fields hold, so decoding a value looks nothing up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rpc/wire/record_type.h"
#include "rpc/wire/wire_table.h"

namespace function_service {

// How values of one received record type fill one of our record types.
struct RecordMatch {
  const WireType* wire = nullptr;  // the received type
  // Per received field: the index of the expected field it fills, or -1 to skip it.
  std::vector<int> fields;
  // Per received field that fills a record, an optional record or a list of records: the match
  // of that record (for a list, of its element type); null for the others.
  std::vector<const RecordMatch*> nested;
};

class FieldMatcher {
 public:
  explicit FieldMatcher(const WireTable& table) : table_(table) {}

  // Checks that values of wire type `id` can fill `type`, through every record reachable from
  // it, and sets `*found` to the match. Matches made during a failed check are dropped, so the
  // check fails again next time. A match stays valid as long as the matcher.
  // Inline: a stream asks for the same few matches again and again.
  Status match(const RecordType& type, std::int64_t id, const RecordMatch** found) {
    const Key key{id, &type};
    for (const Recent& r : recent_) {
      if (r.key == key) {
        *found = r.match;
        return Status();
      }
    }
    return match_new(key, found);
  }

 private:
  using Key = std::pair<std::int64_t, const RecordType*>;

  Status match_new(const Key& key, const RecordMatch** found);
  Status match_record(const RecordType& type, std::int64_t id, int depth, std::vector<Key>& added,
                      const RecordMatch** found);
  Status match_field(const RecordType& type, const RecordField& f, std::int64_t id, int depth,
                     std::vector<Key>& added, const RecordMatch** nested);

  const WireTable& table_;
  std::map<Key, RecordMatch> matches_;
  // The last top-level matches asked for.
  struct Recent {
    Key key{0, nullptr};
    const RecordMatch* match = nullptr;
  };
  std::array<Recent, 4> recent_{};
  std::size_t next_recent_ = 0;
};

}  // namespace function_service
