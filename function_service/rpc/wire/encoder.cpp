// Descriptions go out depth first, each type before the types reached through its fields, and
// each once per stream. A record value is, per sent field, the step from the previous field
// number and the field's value, then a 0; empty, zero and absent fields are not sent.
#include "rpc/wire/encoder.h"

#include <algorithm>

#include "rpc/wire/coding.h"
#include "rpc/wire/numbers.h"

namespace function_service {
namespace {

std::int64_t field_type_id(const RecordField& f) {
  switch (f.kind) {
    case FieldKind::kBool:
      return wire::kBool;
    case FieldKind::kInt32:
    case FieldKind::kInt64:
      return wire::kInt;
    case FieldKind::kUint64:
      return wire::kUint;
    case FieldKind::kText:
      return wire::kText;
    case FieldKind::kBytes:
    case FieldKind::kBytesView:
      return wire::kBytes;
    case FieldKind::kRecord:
    case FieldKind::kOptional:
      return record_type_id(*f.type);
    case FieldKind::kList:
      return list_type_id(*f.type);
  }
  return 0;
}

// The common part of a description: {0: name, 1: type number}, the name left out when empty.
void append_common(std::string& out, std::string_view name, std::int64_t id) {
  int prev = -1;
  if (!name.empty()) {
    put_uint(out, 0 - prev);
    put_string(out, name);
    prev = 0;
  }
  put_uint(out, 1 - prev);
  put_int(out, id);
  out.push_back(0);
}

// Room for a large value and what may follow it: grown by doubling instead, a buffer holding a
// payload of many megabytes would be copied at each step and held twice meanwhile.
void reserve_for(std::string& out, std::size_t size) {
  constexpr std::size_t kLarge = 64 * 1024;
  constexpr std::size_t kRest =
      64;  // the value's length, the record's end and the message's length
  if (size >= kLarge && size + kRest > out.capacity() - out.size()) {
    out.reserve(out.size() + size + kRest);
  }
}

// Begins a message: one byte held for its length, which most messages need no more than.
std::size_t start_message(std::string& out) {
  out.push_back(0);
  return out.size();
}

// Frames the bytes appended since `start` as one message.
void finish_message(std::string& out, std::size_t start) {
  const std::size_t length = out.size() - start;
  if (length < 128) {
    out[start - 1] = static_cast<char>(length);
    return;
  }
  std::string prefix;
  put_uint(prefix, length);
  out.replace(start - 1, 1, prefix);
}

void append_record_description(std::string& out, const RecordType& type) {
  const std::size_t start = start_message(out);
  const std::int64_t id = record_type_id(type);
  put_int(out, -id);
  put_uint(out, wire::kDescStruct + 1);
  put_uint(out, 1);  // common part
  append_common(out, type.name, id);
  if (!type.fields.empty()) {
    put_uint(out, 1);
    put_uint(out, type.fields.size());
    for (const RecordField& f : type.fields) {
      put_uint(out, 1);
      put_string(out, f.name);
      put_uint(out, 1);
      put_int(out, field_type_id(f));
      out.push_back(0);
    }
  }
  out.push_back(0);  // end of the record description
  out.push_back(0);  // end of the description
  finish_message(out, start);
}

void append_list_description(std::string& out, const RecordType& element) {
  const std::size_t start = start_message(out);
  const std::int64_t id = list_type_id(element);
  put_int(out, -id);
  put_uint(out, wire::kDescList + 1);
  put_uint(out, 1);
  append_common(out, "[]" + std::string(element.name), id);
  put_uint(out, 1);
  put_int(out, record_type_id(element));
  out.push_back(0);
  out.push_back(0);
  finish_message(out, start);
}

void append_record_value(std::string& out, const RecordType& type, const void* value) {
  int prev = -1;
  auto field_number = [&](int i) {
    put_uint(out, static_cast<std::uint64_t>(i - prev));
    prev = i;
  };
  // Accessors take a mutable record for the decoder's sake; nothing is written through it here.
  void* record = const_cast<void*>(value);
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const RecordField& f = type.fields[i];
    const int n = static_cast<int>(i);
    const void* m = f.member(record);
    switch (f.kind) {
      case FieldKind::kBool:
        if (*static_cast<const bool*>(m)) {
          field_number(n);
          put_uint(out, 1);
        }
        break;
      case FieldKind::kInt32:
        if (std::int32_t v = *static_cast<const std::int32_t*>(m); v != 0) {
          field_number(n);
          put_int(out, v);
        }
        break;
      case FieldKind::kInt64:
        if (std::int64_t v = *static_cast<const std::int64_t*>(m); v != 0) {
          field_number(n);
          put_int(out, v);
        }
        break;
      case FieldKind::kUint64:
        if (std::uint64_t v = *static_cast<const std::uint64_t*>(m); v != 0) {
          field_number(n);
          put_uint(out, v);
        }
        break;
      case FieldKind::kText:
      case FieldKind::kBytes:
        if (const auto& s = *static_cast<const std::string*>(m); !s.empty()) {
          field_number(n);
          reserve_for(out, s.size());
          put_string(out, s);
        }
        break;
      case FieldKind::kBytesView:
        if (std::string_view s = *static_cast<const std::string_view*>(m); !s.empty()) {
          field_number(n);
          put_string(out, s);
        }
        break;
      case FieldKind::kRecord:
        field_number(n);
        append_record_value(out, *f.type, m);
        break;
      case FieldKind::kOptional:
        if (f.count(m) != 0) {
          field_number(n);
          append_record_value(out, *f.type, f.element(m, 0));
        }
        break;
      case FieldKind::kList:
        if (const std::size_t count = f.count(m); count != 0) {
          field_number(n);
          put_uint(out, count);
          for (std::size_t e = 0; e < count; ++e) {
            append_record_value(out, *f.type, f.element(m, e));
          }
        }
        break;
    }
  }
  out.push_back(0);
}

}  // namespace

void RecordEncoder::encode(const RecordType& type, const void* value, std::string& out) {
  if (std::find(complete_.begin(), complete_.end(), &type) == complete_.end()) {
    describe(type, out);
    complete_.push_back(&type);
  }
  const std::size_t start = start_message(out);
  put_int(out, record_type_id(type));
  append_record_value(out, type, value);
  finish_message(out, start);
}

void RecordEncoder::describe(const RecordType& type, std::string& out) {
  // Depth first, each type before the types reached through its fields.
  auto described = [this](std::int32_t id) {
    if (std::find(described_.begin(), described_.end(), id) != described_.end()) return true;
    described_.push_back(id);
    return false;
  };
  auto describe = [&](auto& self, const RecordType& t) -> void {
    if (described(record_type_id(t))) return;
    append_record_description(out, t);
    for (const RecordField& f : t.fields) {
      if (f.kind == FieldKind::kList && !described(list_type_id(*f.type))) {
        append_list_description(out, *f.type);
      }
      if (f.type != nullptr) self(self, *f.type);
    }
  };
  describe(describe, type);
}

}  // namespace function_service
