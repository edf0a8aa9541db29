// Builders of record stream bytes for the codec's tests: literal bytes from hex, peer messages
// and descriptions of shapes our own encoder never produces, and small record types of our own
// (one that reaches itself, one with a list). Included by one test file per executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/function_records.h"
#include "rpc/wire/coding.h"
#include "rpc/wire/decoder.h"
#include "rpc/wire/encoder.h"

namespace function_service {
namespace {

// "2f ff 81" -> the bytes 0x2f 0xff 0x81.
inline std::string hex(std::string_view digits) {
  std::string out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string uint_bytes(std::uint64_t v) {
  std::string s;
  put_uint(s, v);
  return s;
}

inline std::string int_bytes(std::int64_t v) {
  std::string s;
  put_int(s, v);
  return s;
}

// Hand-made peer messages, for shapes our own encoder never produces.
inline std::string text(std::string_view s) {
  return uint_bytes(s.size()) + std::string(s);
}

inline std::string message(std::int64_t type, const std::string& body) {
  const std::string inner = int_bytes(type) + body;
  return uint_bytes(inner.size()) + inner;
}

// A record value from (field number, encoded value) pairs in increasing field order.
inline std::string record(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  int prev = -1;
  for (const auto& [n, value] : fields) {
    out += uint_bytes(n - prev) + value;
    prev = n;
  }
  return out + hex("00");
}

inline std::string common(std::int64_t id) {
  return record({{0, text("T")}, {1, int_bytes(id)}});
}

inline std::string record_description(
    std::int64_t id, const std::vector<std::pair<std::string, std::int64_t>>& fields) {
  std::string list;
  if (!fields.empty()) {
    list = uint_bytes(fields.size());
    for (const auto& [name, type] : fields) list += record({{0, text(name)}, {1, int_bytes(type)}});
  }
  std::vector<std::pair<int, std::string>> body = {{0, common(id)}};
  if (!fields.empty()) body.push_back({1, list});
  return message(-id, record({{2, record(body)}}));
}

inline std::string list_description(std::int64_t id, std::int64_t elem) {
  return message(-id, record({{1, record({{0, common(id)}, {1, int_bytes(elem)}})}}));
}

inline std::string array_description(std::int64_t id, std::int64_t elem, std::int64_t len) {
  return message(
      -id, record({{0, record({{0, common(id)}, {1, int_bytes(elem)}, {2, int_bytes(len)}})}}));
}

inline std::string map_description(std::int64_t id, std::int64_t key, std::int64_t elem) {
  return message(
      -id, record({{3, record({{0, common(id)}, {1, int_bytes(key)}, {2, int_bytes(elem)}})}}));
}

inline std::string marshalled_description(int kind, std::int64_t id) {
  return message(-id, record({{kind, record({{0, common(id)}})}}));
}

template <typename T>
inline std::string encode_one(const RecordType& type, const T& value) {
  RecordEncoder encoder;
  std::string out;
  encoder.encode(type, &value, out);
  return out;
}

inline InvocationRequest request_with(std::string_view payload, std::string request_id) {
  InvocationRequest r;
  r.payload = payload;
  r.request_id = std::move(request_id);
  return r;
}

struct Outcome {
  Status status;
};

template <typename T>
inline Outcome decode(const RecordType& type, const std::string& bytes, T& value,
                      std::string* storage = nullptr) {
  StringSource source(bytes);
  RecordDecoder decoder(source);
  Status s = decoder.read(type, &value, storage);
  return {s};
}

// A record type that reaches itself, for cycles and nesting depth.
struct Node {
  std::string name;
  std::unique_ptr<Node> next;
  std::vector<Node> children;
};
extern const RecordType kNodeRecord;
constexpr RecordField kNodeFields[] = {
    text_field<&Node::name>("Name"),
    optional_field<&Node::next>("Next", &kNodeRecord),
    list_field<&Node::children>("Children", &kNodeRecord),
};
constinit const RecordType kNodeRecord{"Node", kNodeFields};

// Small records of our own: a list and an optional reference to the same element type.
struct Leaf {
  std::string name;
};
struct Branch {
  std::vector<Leaf> leaves;
  std::unique_ptr<Leaf> extra;
};
constexpr RecordField kLeafFields[] = {text_field<&Leaf::name>("Name")};
constinit const RecordType kLeafRecord{"Leaf", kLeafFields};
constexpr RecordField kBranchFields[] = {list_field<&Branch::leaves>("Leaves", &kLeafRecord),
                                         optional_field<&Branch::extra>("Extra", &kLeafRecord)};
[[maybe_unused]] constinit const RecordType kBranchRecord{"Branch", kBranchFields};

}  // namespace
}  // namespace function_service
