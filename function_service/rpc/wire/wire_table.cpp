/*
 * Holds what is known about the types of one stream. The constructor enters the predefined
 * description records, and define() adds the peer's types by running nested parse_record() calls,
 * whose callbacks each consume one field value from the same Cursor. A new type is built in a
 * local WireType and enters the table, and the running totals, only after every check has passed,
 * so a refused description leaves both unchanged.
 */
#include "rpc/wire/wire_table.h"

#include <algorithm>
#include <utility>

#include "rpc/wire/numbers.h"
#include "rpc/wire/record_type.h"

namespace function_service {
namespace {

// The {common} record of the marshalled kinds; negative so no description can name it.
constexpr std::int64_t kMarshalledRecord = -1;

Status too_large(std::string_view what, std::size_t limit) {
  return Status::error(StatusCode::kTooLarge, "rpc: decoding: more than " + std::to_string(limit) +
                                                  " " + std::string(what) + " described");
}

// Calls on_field(number) for each sent field of a record; field numbers above max_field are
// refused since the description records have no others.
template <typename F>
Status parse_record(Cursor& r, int max_field, F&& on_field) {
  // Starting at -1 makes a delta of 1 mean field 0. With max_field 1, a first delta of 1 or 2 is
  // accepted and 3 refused; once field 1 is reached, only the closing 0 is. Numbers strictly rise,
  // so on_field sees none twice.
  int field = -1;
  for (;;) {
    std::uint64_t delta = 0;
    FS_RETURN_IF_ERROR(r.uint(delta));
    if (delta == 0) return Status();
    if (delta > static_cast<std::uint64_t>(max_field - field)) {
      return corrupt("type description has an unknown field");
    }
    field += static_cast<int>(delta);
    FS_RETURN_IF_ERROR(on_field(field));
  }
}

// Either field may be absent, and `id` then keeps its value.
Status parse_common(Cursor& r, std::int64_t& id) {
  return parse_record(r, 1, [&](int f) {
    std::string_view name;  // only a label
    return f == 0 ? r.bytes(name) : r.sint(id);
  });
}

}  // namespace

void WireType::add_field(std::string_view name, std::int64_t id) {
  WireField& f = fields.emplace_back();
  f.id = id;
  if (name.size() > kMaxFieldName) {
    // The name's bytes are dropped but the entry stays, because field numbers are positions in
    // `fields`.
    f.name_size = kLongName;
    return;
  }
  // Offsets stay valid when `names` reallocates, as views would not. Adding "Name" and then "Id"
  // gives offsets 0 and 4, sizes 4 and 2.
  f.name_offset = static_cast<std::uint32_t>(names.size());
  f.name_size = static_cast<std::uint32_t>(name.size());
  names.append(name);
}

// These entries bypass define(), so they do not count against the limits on described types and
// fields.
WireTable::WireTable(std::size_t max_types, std::size_t max_fields)
    : max_types_(max_types), max_fields_(max_fields) {
  auto record = [this](std::int64_t id,
                       std::initializer_list<std::pair<std::string_view, std::int64_t>> fields) {
    WireType& t = types_[id];
    for (const auto& [name, type] : fields) t.add_field(name, type);
  };
  using namespace wire;
  record(kCommonTypeRecord, {{"Name", kText}, {"Id", kInt}});
  record(kArrayTypeRecord, {{"Common", kCommonTypeRecord}, {"Elem", kInt}, {"Len", kInt}});
  record(kListTypeRecord, {{"Common", kCommonTypeRecord}, {"Elem", kInt}});
  record(kFieldTypeRecord, {{"Name", kText}, {"Id", kInt}});
  types_[kFieldTypeList] = WireType{WireType::Kind::kList, {}, {}, kFieldTypeRecord};
  record(kStructTypeRecord, {{"Common", kCommonTypeRecord}, {"Field", kFieldTypeList}});
  record(kMapTypeRecord, {{"Common", kCommonTypeRecord}, {"Key", kInt}, {"Elem", kInt}});
  record(kMarshalledRecord, {{"Common", kCommonTypeRecord}});
  // The order fixes the field numbers and must agree with the kDesc constants: "Array" is 0, "Map"
  // is 3 and "TextMarshaller" is 6.
  record(kWireTypeRecord, {{"Array", kArrayTypeRecord},
                           {"List", kListTypeRecord},
                           {"Record", kStructTypeRecord},
                           {"Map", kMapTypeRecord},
                           {"Encoder", kMarshalledRecord},
                           {"BinaryMarshaller", kMarshalledRecord},
                           {"TextMarshaller", kMarshalledRecord}});
}

// Types 1 to 8 have no table entry, so they are recognised by range.
bool WireTable::known(std::int64_t id) const {
  return (id >= wire::kBool && id <= wire::kInterface) || types_.count(id) != 0;
}

Status WireTable::define(std::int64_t id, Cursor& r) {
  // Zero and negative numbers are refused here as well; 24 is the lowest that can be described.
  if (id <= wire::kLastPredefined) {
    return corrupt("type description redefines predefined type " + std::to_string(id));
  }
  if (types_.count(id) != 0) return corrupt("type " + std::to_string(id) + " described twice");
  if (described_types_ == max_types_) return too_large("types", max_types_);
  WireType t;
  int kinds = 0;
  std::int64_t common_id = 0;
  std::size_t fields = 0;  // in this description
  FS_RETURN_IF_ERROR(parse_record(r, wire::kDescLastMarshalled, [&](int kind) -> Status {
    // parse_record() would accept several kinds in rising order, or none, so they are counted and
    // checked after the parse.
    ++kinds;
    switch (kind) {
      case wire::kDescArray:
        t.kind = WireType::Kind::kArray;
        return parse_record(r, 2, [&](int f) {
          std::int64_t len = 0;
          return f == 0 ? parse_common(r, common_id) : r.sint(f == 1 ? t.elem : len);
        });
      case wire::kDescList:
        t.kind = WireType::Kind::kList;
        return parse_record(
            r, 1, [&](int f) { return f == 0 ? parse_common(r, common_id) : r.sint(t.elem); });
      case wire::kDescStruct:
        t.kind = WireType::Kind::kRecord;
        return parse_record(r, 1, [&](int f) -> Status {
          if (f == 0) return parse_common(r, common_id);
          std::uint64_t n = 0;
          FS_RETURN_IF_ERROR(r.count(n));
          // Both amounts subtracted were admitted under the same limit, so this cannot wrap. With
          // a limit of 100 and 90 fields already described, 10 more pass and 11 do not.
          if (n > max_fields_ - described_fields_ - fields) return too_large("fields", max_fields_);
          fields += n;
          // The count is bounded by the budget and by the bytes received, so it may size this.
          t.fields.reserve(t.fields.size() + n);
          for (std::uint64_t k = 0; k < n; ++k) {
            std::string_view name;
            std::int64_t field_id = 0;
            FS_RETURN_IF_ERROR(parse_record(
                r, 1, [&](int g) { return g == 1 ? r.sint(field_id) : r.bytes(name); }));
            // An absent id stays 0 and is refused too. Whether the type exists is not checked,
            // which lets a record refer to itself or to a type described later.
            if (field_id <= 0) return corrupt("type description names an invalid field type");
            t.add_field(name, field_id);
          }
          return Status();
        });
      case wire::kDescMap:
        t.kind = WireType::Kind::kMap;
        return parse_record(r, 2, [&](int f) {
          return f == 0 ? parse_common(r, common_id) : r.sint(f == 1 ? t.key : t.elem);
        });
      // Only 4 to 6 get here, since parse_record() refuses anything higher.
      default:
        t.kind = WireType::Kind::kMarshalled;
        return parse_record(r, 0, [&](int) { return parse_common(r, common_id); });
    }
  }));
  if (kinds != 1) return corrupt("type description must describe exactly one kind of type");
  if (r.remaining() != 0) return corrupt("extra bytes after a type description");
  // An element or key number that was never sent is still 0, so the same test catches missing and
  // negative ones.
  const bool needs_elem = t.kind == WireType::Kind::kList || t.kind == WireType::Kind::kArray ||
                          t.kind == WireType::Kind::kMap;
  if ((needs_elem && t.elem <= 0) || (t.kind == WireType::Kind::kMap && t.key <= 0)) {
    return corrupt("type description names an invalid element type");
  }
  // Appending names one by one can leave spare capacity, which the table would otherwise hold as
  // long as the type.
  t.names.shrink_to_fit();
  types_.emplace(id, std::move(t));
  ++described_types_;
  described_fields_ += fields;
  return Status();
}

}  // namespace function_service
