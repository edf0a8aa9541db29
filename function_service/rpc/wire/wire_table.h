// The wire type table of one incoming stream: the predefined types, plus the record, list,
// array, map and marshalled types the peer describes. define() parses one description body and
// refuses, as kTooLarge, a description that would take the stream past its bounds on described
// types and fields; everything else wrong in a description is kCorrupt. What a description costs
// stays a small multiple of its wire size: 16 bytes per field, and field names (kept only up to
// kMaxFieldName bytes) in one buffer per type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "rpc/wire/cursor.h"

namespace function_service {

struct WireField {
  std::int64_t id = 0;  // the field's type number
  std::uint32_t name_offset = 0;
  std::uint32_t name_size = 0;  // kLongName: longer than kMaxFieldName, matches nothing
};

struct WireType {
  static constexpr std::uint32_t kLongName = UINT32_MAX;
  enum class Kind { kRecord, kList, kArray, kMap, kMarshalled } kind = Kind::kRecord;
  std::vector<WireField> fields;  // kRecord
  std::string names;              // kRecord: the field names, back to back
  std::int64_t elem = 0;          // kList, kArray, kMap
  std::int64_t key = 0;           // kMap

  // False for a name longer than kMaxFieldName, which no expected field has.
  bool name_is(const WireField& f, std::string_view name) const {
    return f.name_size != kLongName &&
           std::string_view(names).substr(f.name_offset, f.name_size) == name;
  }
  void add_field(std::string_view name, std::int64_t id);
};

class WireTable {
 public:
  WireTable(std::size_t max_types, std::size_t max_fields);

  // The type numbered `id`, or null for a plain or unknown one.
  const WireType* find(std::int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }
  bool is_record(std::int64_t id) const {
    const WireType* t = find(id);
    return t != nullptr && t->kind == WireType::Kind::kRecord;
  }
  bool known(std::int64_t id) const;

  // Learns type `id` from the description body under `r`.
  Status define(std::int64_t id, Cursor& r);

 private:
  std::unordered_map<std::int64_t, WireType> types_;
  const std::size_t max_types_;
  const std::size_t max_fields_;
  std::size_t described_types_ = 0;
  std::size_t described_fields_ = 0;
};

}  // namespace function_service
