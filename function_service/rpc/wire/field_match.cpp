/*
 * Pairs a received record type with one of ours by walking both depth first, and keeps the result
 * as matches linked to each other. match_new starts a walk, match_record pairs fields by name, and
 * match_field compares the types of a pair and re-enters match_record for nested records. They
 * share `added`, the keys entered during this walk, so that a refusal at any depth undoes the
 * whole walk.
 */
#include "rpc/wire/field_match.h"

#include <string>

#include "rpc/wire/numbers.h"

namespace function_service {

Status FieldMatcher::match_new(const Key& key, const RecordMatch** found) {
  std::vector<Key> added;
  Status s = match_record(*key.second, key.first, 0, added, found);
  if (!s.ok()) {
    // Matches from earlier walks link only to matches that existed then, so erasing these leaves
    // no dangling link. recent_ is set only on success, for the same reason.
    for (const Key& k : added) matches_.erase(k);
    return s;
  }
  recent_[next_recent_] = Recent{key, *found};
  next_recent_ = (next_recent_ + 1) % recent_.size();
  return s;
}

Status FieldMatcher::match_record(const RecordType& type, std::int64_t id, int depth,
                                  std::vector<Key>& added, const RecordMatch** found) {
  // The top record is at depth 0, so depth 100 still passes and 101 is refused, even for a pair
  // already matched.
  if (depth > wire::kMaxDepth) return record_error(type.name, "types nest too deeply");
  const Key key{id, &type};
  if (auto it = matches_.find(key); it != matches_.end()) {
    *found = &it->second;
    return Status();
  }
  const WireType* wt = table_.find(id);
  if (wt == nullptr && !table_.known(id)) {
    return record_error(type.name, "unknown type " + std::to_string(id));
  }
  if (wt == nullptr || wt->kind != WireType::Kind::kRecord) {
    return record_error(type.name,
                        "type mismatch: received type " + std::to_string(id) + " is not a record");
  }
  RecordMatch m;
  m.wire = wt;
  // For received fields {B, X, A} and ours {A, B} this ends as {1, -1, 0}.
  m.fields.assign(wt->fields.size(), -1);
  m.nested.assign(wt->fields.size(), nullptr);
  bool matched = false;
  for (std::size_t i = 0; i < wt->fields.size(); ++i) {
    for (std::size_t j = 0; j < type.fields.size(); ++j) {
      if (wt->name_is(wt->fields[i], type.fields[j].name)) {
        m.fields[i] = static_cast<int>(j);
        matched = true;
        break;
      }
    }
  }
  // A record without fields on either side passes, with every received field skipped.
  if (!matched && !wt->fields.empty() && !type.fields.empty()) {
    return Status::error(
        StatusCode::kCorrupt,
        "rpc: type mismatch: no fields matched compiling decoder for " + std::string(type.name));
  }
  // Entered before the fields are checked, so a cycle of types meets it and stops. Map nodes
  // stay where they are, so the links between matches hold.
  RecordMatch& entered = matches_.emplace(key, std::move(m)).first->second;
  added.push_back(key);
  *found = &entered;
  // `nested` got its full size above, so the address of its slot holds through the recursion.
  for (std::size_t i = 0; i < wt->fields.size(); ++i) {
    if (entered.fields[i] < 0) continue;
    FS_RETURN_IF_ERROR(match_field(type, type.fields[entered.fields[i]], wt->fields[i].id,
                                   depth + 1, added, &entered.nested[i]));
  }
  return Status();
}

Status FieldMatcher::match_field(const RecordType& type, const RecordField& f, std::int64_t id,
                                 int depth, std::vector<Key>& added, const RecordMatch** nested) {
  bool fits = false;
  switch (f.kind) {
    case FieldKind::kBool:
      fits = id == wire::kBool;
      break;
    case FieldKind::kInt32:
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
      // A break leaves `fits` false and so ends in the mismatch error below.
      if (!table_.is_record(id)) break;
      return match_record(*f.type, id, depth, added, nested);
    case FieldKind::kList: {
      const WireType* t = table_.find(id);
      if (t == nullptr || t->kind != WireType::Kind::kList) break;
      if (!table_.is_record(t->elem)) break;
      return match_record(*f.type, t->elem, depth, added, nested);
    }
  }
  if (fits) return Status();
  return record_error(type.name, "type mismatch in field " + std::string(f.name));
}

}  // namespace function_service
