// The decoder: the peer's type table, compatibility plans, and bounds-checked value decoding.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "rpc/record/encoding.h"
#include "rpc/record/wire.h"

// Evaluates expr once and leaves the enclosing function or lambda on failure; inside a lambda that
// only ends the callback, whose caller must pass the status on. The do-while makes it a single
// statement, so it can be the body of an unbraced loop.
#define FS_RETURN_IF_ERROR(expr)       \
  do {                                 \
    Status status_ = (expr);           \
    if (!status_.ok()) return status_; \
  } while (0)

namespace function_service {
namespace {

Status corrupt(std::string_view what) {
  return Status::error("rpc: decoding: " + std::string(what));
}

Status record_error(const RecordType& type, std::string_view what) {
  return Status::error("rpc: decoding " + std::string(type.name) + ": " + std::string(what));
}

// A bounds-checked cursor over the bytes of one message.
class Reader {
 public:
  // Owns nothing: the bytes must outlive the reader and every view that bytes() hands out.
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // A first byte below 128 is the value itself. Otherwise it is the negated count of big-endian
  // bytes that follow: 254, 1, 0 gives n = 256 - 254 = 2 and the value 256.
  Status uint(std::uint64_t& value) {
    if (p_ == end_) return past_end();
    const unsigned b = *p_++;
    if (b < 128) {
      value = b;
      return Status();
    }
    const unsigned n = 256 - b;
    // n can be anything from 1 to 128 here; more than eight bytes would shift the leading ones out
    // of the 64-bit value.
    if (n > 8) return corrupt("invalid unsigned integer");
    if (remaining() < n) return past_end();
    value = 0;
    for (unsigned i = 0; i < n; ++i) value = (value << 8) | *p_++;
    return Status();
  }

  // The lowest bit carries the sign and the rest the magnitude: 6 gives 3, and 5 gives ~2 = -3.
  // The complement lets the full range through, INT64_MIN included.
  Status sint(std::int64_t& value) {
    std::uint64_t u = 0;
    FS_RETURN_IF_ERROR(uint(u));
    value = static_cast<std::int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
    return Status();
  }

  Status bytes(std::string_view& value) {
    std::uint64_t n = 0;
    FS_RETURN_IF_ERROR(uint(n));
    // The length is compared with what remains before the pointer moves; adding an unchecked
    // 64-bit length to p_ could overflow.
    if (n > remaining()) return past_end();
    value = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return Status();
  }

  // A count of elements that each take at least one byte.
  Status count(std::uint64_t& value) {
    FS_RETURN_IF_ERROR(uint(value));
    // With 10 bytes left a count of 11 is refused before the caller starts its loop, which keeps
    // the number of iterations within the message size.
    if (value > remaining()) return corrupt("element count exceeds the message");
    return Status();
  }

 private:
  static Status past_end() { return corrupt("data runs past the end of the message"); }

  // Must stay declared before end_: the constructor computes end_ from p_, and members are
  // initialised in declaration order.
  const unsigned char* p_;
  const unsigned char* end_;
};

// Calls on_field(number) for each sent field of a record; field numbers above max_field are
// refused since the description records have no others.
template <typename F>
Status parse_record(Reader& r, int max_field, F&& on_field) {
  // Field numbers travel as steps from the previous one, so starting at -1 lets a first delta of 1
  // name field 0. Deltas 1, 2, 0 mean fields 0 and 2, then the end.
  int field = -1;
  for (;;) {
    std::uint64_t delta = 0;
    FS_RETURN_IF_ERROR(r.uint(delta));
    if (delta == 0) return Status();
    // field never exceeds max_field, so the difference is not negative. Checking before the cast
    // keeps a huge delta from overflowing the int.
    if (delta > static_cast<std::uint64_t>(max_field - field)) {
      return corrupt("type description has an unknown field");
    }
    field += static_cast<int>(delta);
    FS_RETURN_IF_ERROR(on_field(field));
  }
}

Status parse_common(Reader& r, std::int64_t& id) {
  return parse_record(r, 1, [&](int f) {
    std::string_view name;  // only a label
    return f == 0 ? r.bytes(name) : r.sint(id);
  });
}

// One field as the peer described it: the name is matched against our own field names, and the id
// tells how to read the value or step over it.
struct WireField {
  std::string name;
  std::int64_t id = 0;
};

// A type as the peer described it. The ids it refers to need not be described yet; they are looked
// up when a plan is made or a value is skipped.
struct WireType {
  enum class Kind { kRecord, kList, kArray, kMap, kMarshalled } kind = Kind::kRecord;
  std::vector<WireField> fields;  // kRecord
  std::int64_t elem = 0;          // kList, kArray, kMap
  std::int64_t key = 0;           // kMap
};

// The {common} record of the marshalled kinds; negative so no description can name it.
constexpr std::int64_t kMarshalledRecord = -1;

using PlanKey = std::pair<std::int64_t, const RecordType*>;

// Keeps what one stream has taught us: types by number, and plans by pair of received type and
// expected record. An entry in types_ is never replaced, so a finished plan stays valid. plan()
// must succeed for a pair before decode_record() is called with it, because decoding looks both up
// without checking.
class WireTable {
 public:
  // Enters the types that descriptions are themselves made of, so values of these types can be
  // planned and skipped like any others. define() does not consult the entries; it parses
  // descriptions by hand.
  WireTable() {
    auto record = [this](std::int64_t id, std::vector<WireField> fields) {
      types_[id] = WireType{WireType::Kind::kRecord, std::move(fields)};
    };
    using namespace wire;
    record(kCommonTypeRecord, {{"Name", kText}, {"Id", kInt}});
    record(kArrayTypeRecord, {{"Common", kCommonTypeRecord}, {"Elem", kInt}, {"Len", kInt}});
    record(kListTypeRecord, {{"Common", kCommonTypeRecord}, {"Elem", kInt}});
    record(kFieldTypeRecord, {{"Name", kText}, {"Id", kInt}});
    types_[kFieldTypeList] = WireType{WireType::Kind::kList, {}, kFieldTypeRecord};
    record(kStructTypeRecord, {{"Common", kCommonTypeRecord}, {"Field", kFieldTypeList}});
    record(kMapTypeRecord, {{"Common", kCommonTypeRecord}, {"Key", kInt}, {"Elem", kInt}});
    record(kMarshalledRecord, {{"Common", kCommonTypeRecord}});
    record(kWireTypeRecord, {{"Array", kArrayTypeRecord},
                             {"List", kListTypeRecord},
                             {"Record", kStructTypeRecord},
                             {"Map", kMapTypeRecord},
                             {"Encoder", kMarshalledRecord},
                             {"BinaryMarshaller", kMarshalledRecord},
                             {"TextMarshaller", kMarshalledRecord}});
  }

  bool is_record(std::int64_t id) const {
    auto it = types_.find(id);
    return it != types_.end() && it->second.kind == WireType::Kind::kRecord;
  }
  // The built-in kinds have no entry in types_, so their range of ids is tested separately.
  bool known(std::int64_t id) const {
    return (id >= wire::kBool && id <= wire::kInterface) || types_.count(id) != 0;
  }

  Status define(std::int64_t id, Reader& r);

  // Checks that values of wire type `id` can fill `type`, and records which received field
  // fills which expected one. Plans made during a failed check are dropped.
  Status plan(const RecordType& type, std::int64_t id) {
    // plan_record() enters a plan before its fields are checked. If a failed plan stayed, the next
    // message of that type would find it, take it as already checked and decode through it.
    std::vector<PlanKey> added;
    Status s = plan_record(type, id, 0, added);
    if (!s.ok()) {
      for (const PlanKey& k : added) plans_.erase(k);
    }
    return s;
  }

  Status decode_record(Reader& r, const RecordType& type, std::int64_t id, void* value, int depth);
  Status skip(Reader& r, std::int64_t id, int depth);

 private:
  Status plan_record(const RecordType& type, std::int64_t id, int depth,
                     std::vector<PlanKey>& added);
  Status plan_field(const RecordType& type, const RecordField& f, std::int64_t id, int depth,
                    std::vector<PlanKey>& added);
  Status decode_field(Reader& r, const RecordType& type, const RecordField& f, std::int64_t id,
                      void* record, int depth);

  std::unordered_map<std::int64_t, WireType> types_;
  // For a (received record type, expected record) pair: per received field, the index of the
  // expected field it fills, or -1 to skip it.
  std::map<PlanKey, std::vector<int>> plans_;
};

// Parses the rest of a description message into a local WireType and enters it only once
// everything has been checked, so a bad description leaves the table as it was.
Status WireTable::define(std::int64_t id, Reader& r) {
  if (id <= wire::kLastPredefined) {
    return corrupt("type description redefines predefined type " + std::to_string(id));
  }
  // Replacing a type would leave existing plans with indexes that belong to the old field list.
  if (types_.count(id) != 0) return corrupt("type " + std::to_string(id) + " described twice");
  WireType t;
  int kinds = 0;
  std::int64_t common_id = 0;
  FS_RETURN_IF_ERROR(parse_record(r, wire::kDescLastMarshalled, [&](int kind) -> Status {
    // Each kind is a field of the description record, so a message could carry none or several;
    // the count is tested after parsing.
    ++kinds;
    switch (kind) {
      case wire::kDescArray:
        t.kind = WireType::Kind::kArray;
        return parse_record(r, 2, [&](int f) {
          // The array length is read only to move past it: an array value carries its own count,
          // and skip() goes by that.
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
          // Grown field by field: the count alone never sizes an allocation.
          for (std::uint64_t k = 0; k < n; ++k) {
            // The reference holds only until the next emplace_back, so it must not be kept beyond
            // this iteration.
            WireField& wf = t.fields.emplace_back();
            FS_RETURN_IF_ERROR(parse_record(r, 1, [&](int g) -> Status {
              if (g == 1) return r.sint(wf.id);
              std::string_view name;
              FS_RETURN_IF_ERROR(r.bytes(name));
              // The name has to be copied, since the view points into the message buffer, which
              // the next message overwrites.
              wf.name = name;
              return Status();
            }));
            // An omitted id is still 0 here, and a negative one could name the internal
            // kMarshalledRecord; both are refused.
            if (wf.id <= 0) return corrupt("type description names an invalid field type");
          }
          return Status();
        });
      case wire::kDescMap:
        t.kind = WireType::Kind::kMap;
        return parse_record(r, 2, [&](int f) {
          return f == 0 ? parse_common(r, common_id) : r.sint(f == 1 ? t.key : t.elem);
        });
      default:
        // parse_record() lets through no number above kDescLastMarshalled, so the kinds left for
        // this case are the marshalled ones, whose descriptions hold nothing but the common part.
        t.kind = WireType::Kind::kMarshalled;
        return parse_record(r, 0, [&](int) { return parse_common(r, common_id); });
    }
  }));
  if (kinds != 1) return corrupt("type description must describe exactly one kind of type");
  if (r.remaining() != 0) return corrupt("extra bytes after a type description");
  const bool needs_elem = t.kind == WireType::Kind::kList || t.kind == WireType::Kind::kArray ||
                          t.kind == WireType::Kind::kMap;
  // Zero means the peer left the element or key type out. Whether a positive id is known is not
  // asked here, as its description may come later.
  if ((needs_elem && t.elem <= 0) || (t.kind == WireType::Kind::kMap && t.key <= 0)) {
    return corrupt("type description names an invalid element type");
  }
  types_.emplace(id, std::move(t));
  return Status();
}

// Pairs the fields of received type `id` with those of `type` by name, then checks each pair
// through plan_field(), which comes back here for nested records. Every plan it enters is noted in
// `added` so that plan() can undo them all.
Status WireTable::plan_record(const RecordType& type, std::int64_t id, int depth,
                              std::vector<PlanKey>& added) {
  if (depth > wire::kMaxDepth) return record_error(type, "types nest too deeply");
  // The expected record is identified by its address, so a RecordType must stay in place for as
  // long as the decoder lives.
  const PlanKey key{id, &type};
  // Either planned by an earlier message or being planned further up this recursion; both need no
  // more work.
  if (plans_.count(key) != 0) return Status();
  auto it = types_.find(id);
  if (it == types_.end() && !known(id)) {
    return record_error(type, "unknown type " + std::to_string(id));
  }
  if (it == types_.end() || it->second.kind != WireType::Kind::kRecord) {
    return record_error(type,
                        "type mismatch: received type " + std::to_string(id) + " is not a record");
  }
  const WireType& wt = it->second;
  // Starts as all skipped. For expected fields ServiceMethod, Seq and received fields Extra, Seq,
  // ServiceMethod the result is -1, 1, 0.
  std::vector<int> fields(wt.fields.size(), -1);
  bool matched = false;
  for (std::size_t i = 0; i < wt.fields.size(); ++i) {
    for (std::size_t j = 0; j < type.fields.size(); ++j) {
      if (type.fields[j].name == wt.fields[i].name) {
        fields[i] = static_cast<int>(j);
        matched = true;
        break;
      }
    }
  }
  // Sharing no name at all is taken for the wrong record, unless one side has no fields: an empty
  // received record leaves all members as they are, and an empty expected one skips everything.
  if (!matched && !wt.fields.empty() && !type.fields.empty()) {
    return Status::error("rpc: type mismatch: no fields matched compiling decoder for " +
                         std::string(type.name));
  }
  // Entered before the fields are checked, so a cycle of types meets it and stops.
  auto& plan = plans_.emplace(key, std::move(fields)).first->second;
  // The reference `plan` survives the recursive insertions below because std::map does not move
  // its elements.
  added.push_back(key);
  for (std::size_t i = 0; i < wt.fields.size(); ++i) {
    if (plan[i] < 0) continue;
    FS_RETURN_IF_ERROR(plan_field(type, type.fields[plan[i]], wt.fields[i].id, depth + 1, added));
  }
  return Status();
}

// Kinds must agree exactly; a signed field does not accept an unsigned wire type, for example. A
// break that leaves `fits` false ends in the mismatch error at the bottom.
Status WireTable::plan_field(const RecordType& type, const RecordField& f, std::int64_t id,
                             int depth, std::vector<PlanKey>& added) {
  bool fits = false;
  switch (f.kind) {
    case FieldKind::kBool:
      fits = id == wire::kBool;
      break;
    case FieldKind::kInt32:
    // Both widths share one wire type, so whether a number fits 32 bits can only be checked value
    // by value in decode_field().
    case FieldKind::kInt64:
      fits = id == wire::kInt;
      break;
    case FieldKind::kUint64:
      fits = id == wire::kUint;
      break;
    case FieldKind::kText:
      fits = id == wire::kText;
      break;
    case FieldKind::kBytes:
    case FieldKind::kBytesView:
      fits = id == wire::kBytes;
      break;
    case FieldKind::kRecord:
    case FieldKind::kOptional:
      if (!is_record(id)) break;
      return plan_record(*f.type, id, depth, added);
    case FieldKind::kList: {
      auto it = types_.find(id);
      if (it == types_.end() || it->second.kind != WireType::Kind::kList) break;
      if (!is_record(it->second.elem)) break;
      // The list gets no plan of its own: the plan is stored under the element type, and
      // decode_field() looks that type up again for each list it reads.
      return plan_record(*f.type, it->second.elem, depth, added);
    }
  }
  if (fits) return Status();
  return record_error(type, "type mismatch in field " + std::string(f.name));
}

// Fills `value` from the fields that were sent. Fields that do not arrive keep what the member
// held before, so a reused record can show old data.
Status WireTable::decode_record(Reader& r, const RecordType& type, std::int64_t id, void* value,
                                int depth) {
  // A type that contains itself passes planning, so the nesting of actual values has to be bounded
  // here as well.
  if (depth > wire::kMaxDepth) return record_error(type, "values nest too deeply");
  const std::vector<int>& plan = plans_.find({id, &type})->second;
  const WireType& wt = types_.find(id)->second;
  std::size_t next = 0;  // the lowest field number the next delta may reach
  for (;;) {
    std::uint64_t delta = 0;
    FS_RETURN_IF_ERROR(r.uint(delta));
    if (delta == 0) return Status();
    // next never exceeds the field count, so the subtraction cannot wrap. With three fields and
    // field 0 just read, next is 1 and delta may be at most 2, which gives field 1 + 2 - 1 = 2.
    if (delta > wt.fields.size() - next) return record_error(type, "field number out of range");
    const std::size_t field = next + delta - 1;
    next = field + 1;
    const std::int64_t field_type = wt.fields[field].id;
    // An unwanted value must still be walked through, because nothing else tells where the next
    // delta begins.
    if (plan[field] < 0) {
      FS_RETURN_IF_ERROR(skip(r, field_type, depth + 1));
    } else {
      FS_RETURN_IF_ERROR(
          decode_field(r, type, type.fields[plan[field]], field_type, value, depth + 1));
    }
  }
}

Status WireTable::decode_field(Reader& r, const RecordType& type, const RecordField& f,
                               std::int64_t id, void* record, int depth) {
  // The casts below are right only if f.kind agrees with the member's real C++ type; nothing at
  // run time checks that.
  void* m = f.member(record);
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string_view s;
  switch (f.kind) {
    case FieldKind::kBool:
      FS_RETURN_IF_ERROR(r.uint(u));
      if (u > 1) return record_error(type, "invalid boolean in field " + std::string(f.name));
      *static_cast<bool*>(m) = u == 1;
      return Status();
    case FieldKind::kInt32:
      FS_RETURN_IF_ERROR(r.sint(i));
      if (i < INT32_MIN || i > INT32_MAX) {
        return record_error(type, "value " + std::to_string(i) + " of field " +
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
      // No copy is made: the view points into the message buffer and is good only until that
      // buffer is changed or freed.
      return r.bytes(*static_cast<std::string_view*>(m));
    case FieldKind::kRecord:
      return decode_record(r, *f.type, id, m, depth);
    case FieldKind::kOptional:
      // add() is reached only when the field was sent, and supplies the record to decode into.
      return decode_record(r, *f.type, id, f.add(m), depth);
    case FieldKind::kList: {
      FS_RETURN_IF_ERROR(r.count(u));
      // The lookup cannot miss, since plan_field() found this list type before any value of it was
      // decoded.
      const std::int64_t elem = types_.find(id)->second.elem;
      for (std::uint64_t e = 0; e < u; ++e) {
        // Elements are added one at a time as they are decoded, so a failure midway leaves the
        // earlier ones in the list.
        FS_RETURN_IF_ERROR(decode_record(r, *f.type, elem, f.add(m), depth));
      }
      return Status();
    }
  }
  return Status();
}

// Moves past one value of type `id` and stores nothing. It mirrors the layouts the decoding
// methods read, and also covers kinds that no expected field can take.
Status WireTable::skip(Reader& r, std::int64_t id, int depth) {
  if (depth > wire::kMaxDepth) return corrupt("values nest too deeply");
  std::uint64_t u = 0;
  std::string_view s;
  switch (id) {
    case wire::kBool:
    case wire::kInt:
    case wire::kUint:
    case wire::kFloat:
      // All four travel as one unsigned integer; its content is not checked, since the value is
      // dropped.
      return r.uint(u);
    case wire::kComplex:
      FS_RETURN_IF_ERROR(r.uint(u));
      return r.uint(u);
    case wire::kBytes:
    case wire::kText:
      return r.bytes(s);
    case wire::kInterface:
      // After an empty name nothing more is read; a named value is refused.
      FS_RETURN_IF_ERROR(r.bytes(s));
      if (!s.empty()) return corrupt("interface values are not supported");
      return Status();
  }
  auto it = types_.find(id);
  // An unmatched field's type is not looked up during planning, so an id that was never described
  // is first noticed here, when a value of it arrives.
  if (it == types_.end()) return corrupt("unknown type " + std::to_string(id));
  const WireType& t = it->second;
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
      for (std::uint64_t e = 0; e < u; ++e) {
        FS_RETURN_IF_ERROR(skip(r, t.key, depth + 1));
        FS_RETURN_IF_ERROR(skip(r, t.elem, depth + 1));
      }
      return Status();
    case WireType::Kind::kMarshalled:
      // The value has a length in front, so it can be passed over without knowing its format.
      return r.bytes(s);
  }
  return Status();
}

}  // namespace

struct RecordDecoder::Types : WireTable {};

// The type table lives as long as the decoder. A type may be described only once, so one decoder
// has to read a stream from its start; a second one begun midway would not know the earlier types.
RecordDecoder::RecordDecoder(ByteSource& source)
    : source_(source), types_(std::make_unique<Types>()) {}

// Defined here because deleting the table needs the complete Types, which only this file has.
RecordDecoder::~RecordDecoder() = default;

// Records the kind of failure beside the returned text. It stays set until a later read() or
// skip() succeeds.
Status RecordDecoder::fail(DecodeFailure failure, std::string message) {
  failure_ = failure;
  return Status::error(std::move(message));
}

// Loops because the source may deliver fewer bytes than asked for. An end of stream or an error
// here falls inside a message, so both count as truncation.
Status RecordDecoder::read_exact(char* dst, std::size_t n) {
  while (n > 0) {
    std::size_t got = 0;
    Status s = source_.read_some(dst, n, &got);
    if (!s.ok()) return fail(DecodeFailure::kTruncated, s.message());
    if (got == 0) return fail(DecodeFailure::kTruncated, "rpc: decoding: unexpected end of stream");
    dst += got;
    n -= got;
  }
  return Status();
}

// Reads one length-prefixed message into `buffer`. `first` says whether the stream may properly
// end before it.
Status RecordDecoder::read_message(std::string& buffer, bool first) {
  // After an unusable length the start of the next message cannot be found, so every later call
  // repeats the same failure.
  if (broken_) return fail(DecodeFailure::kMalformed, broken_message_);
  char c;
  std::size_t got = 0;
  Status s = source_.read_some(&c, 1, &got);
  // Once a type description has been read a value must follow, so an end at that point is a
  // truncation and not the normal close.
  const DecodeFailure ended = first ? DecodeFailure::kEndOfStream : DecodeFailure::kTruncated;
  if (!s.ok()) return fail(ended, s.message());
  if (got == 0) {
    return fail(ended,
                first ? "rpc: decoding: end of stream" : "rpc: decoding: unexpected end of stream");
  }
  std::uint64_t length = static_cast<unsigned char>(c);
  if (length >= 128) {
    // The same encoding as Reader::uint(), read straight from the source because no message is
    // buffered yet.
    const unsigned n = 256 - static_cast<unsigned>(length);
    if (n > 8) {
      broken_ = true;
      broken_message_ = "rpc: decoding: invalid message length";
      return fail(DecodeFailure::kMalformed, broken_message_);
    }
    unsigned char bytes[8];
    FS_RETURN_IF_ERROR(read_exact(reinterpret_cast<char*>(bytes), n));
    length = 0;
    for (unsigned i = 0; i < n; ++i) length = (length << 8) | bytes[i];
  }
  if (length >= wire::kMaxMessage) {
    broken_ = true;
    broken_message_ = "rpc: decoding: message of " + std::to_string(length) + " bytes is too large";
    return fail(DecodeFailure::kMalformed, broken_message_);
  }
  // Grown as bytes arrive, never by the announced length alone.
  buffer.clear();
  while (buffer.size() < length) {
    const std::size_t have = buffer.size();
    // Each step at most doubles the buffer, from a minimum of 4096: a 20000-byte message is read
    // as 4096, 4096, 8192 and 3616. A peer that announces much and sends little costs little
    // memory.
    const std::size_t chunk =
        std::min<std::uint64_t>(length - have, std::max<std::size_t>(have, 4096));
    buffer.resize(have + chunk);
    FS_RETURN_IF_ERROR(read_exact(buffer.data() + have, chunk));
  }
  // Even a type number takes a byte. The stream is still at a message boundary here, so broken_
  // stays unset and the next message can be read.
  if (length == 0) return fail(DecodeFailure::kMalformed, "rpc: decoding: empty message");
  return Status();
}

// Reads messages until one holds a value, entering the type descriptions on the way. On success
// `buffer` holds that message, `id` its type number and `body` the offset just after the number.
Status RecordDecoder::next_value(std::string& buffer, std::int64_t& id, std::size_t& body) {
  for (bool first = true;; first = false) {
    FS_RETURN_IF_ERROR(read_message(buffer, first));
    Reader r(buffer);
    Status s = r.sint(id);
    if (s.ok() && id < 0) {
      // A negative number announces a description: -70 leads to define(70, r). INT64_MIN has no
      // positive counterpart, and negating it would overflow.
      s = id == INT64_MIN ? corrupt("invalid type number") : types_->define(-id, r);
      if (!s.ok()) return fail(DecodeFailure::kMalformed, s.message());
      continue;
    }
    if (!s.ok()) return fail(DecodeFailure::kMalformed, s.message());
    body = buffer.size() - r.remaining();
    return Status();
  }
}

// With `storage` the message stays in the caller's string, and view members of `value` last as
// long as it is left alone. Without it they point into buffer_, which a later call may overwrite.
Status RecordDecoder::read(const RecordType& type, void* value, std::string* storage) {
  std::string& buffer = storage != nullptr ? *storage : buffer_;
  std::int64_t id = 0;
  std::size_t body = 0;
  FS_RETURN_IF_ERROR(next_value(buffer, id, body));
  Reader r(std::string_view(buffer).substr(body));
  // Planning comes first because decode_record() relies on the plan being there. For a type
  // already planned this costs one lookup.
  Status s = id == 0 ? corrupt("invalid type number") : types_->plan(type, id);
  if (s.ok()) s = types_->decode_record(r, type, id, value, 0);
  if (s.ok() && r.remaining() != 0) s = corrupt("extra bytes after the value");
  // The whole message has been taken from the source, so a later read can go on with the next one.
  // `value` may already be partly filled.
  if (!s.ok()) return fail(DecodeFailure::kMalformed, s.message());
  failure_ = DecodeFailure::kNone;
  return Status();
}

// Drops the next value. Type descriptions in front of it are still entered, because later values
// may use them.
Status RecordDecoder::skip(std::string* storage) {
  std::string& buffer = storage != nullptr ? *storage : buffer_;
  std::int64_t id = 0;
  std::size_t body = 0;
  FS_RETURN_IF_ERROR(next_value(buffer, id, body));
  Reader r(std::string_view(buffer).substr(body));
  Status s = types_->known(id) ? Status() : corrupt("unknown type " + std::to_string(id));
  // Only records have a layout we can check; other top-level values are dropped unread.
  if (s.ok() && types_->is_record(id)) {
    s = types_->skip(r, id, 0);
    if (s.ok() && r.remaining() != 0) s = corrupt("extra bytes after the value");
  }
  if (!s.ok()) return fail(DecodeFailure::kMalformed, s.message());
  failure_ = DecodeFailure::kNone;
  return Status();
}

}  // namespace function_service
