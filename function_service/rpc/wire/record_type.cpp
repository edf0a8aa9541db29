#include "rpc/wire/record_type.h"

#include <mutex>

#include "rpc/wire/numbers.h"

namespace function_service {
namespace {

std::mutex id_mutex;
std::int32_t next_id = wire::kFirstOwnType;

// Called with id_mutex held. The id is set before the fields are visited so a record that
// reaches itself does not recurse for ever.
void assign_ids(const RecordType& type) {
  if (type.id.load(std::memory_order_relaxed) != 0) return;
  type.id.store(next_id++, std::memory_order_release);
  for (const RecordField& f : type.fields) {
    if (f.kind == FieldKind::kList && f.type->list_id.load(std::memory_order_relaxed) == 0) {
      f.type->list_id.store(next_id++, std::memory_order_release);
    }
    if (f.type != nullptr) assign_ids(*f.type);
  }
}

}  // namespace

std::int32_t record_type_id(const RecordType& type) {
  if (std::int32_t id = type.id.load(std::memory_order_acquire); id != 0) return id;
  std::lock_guard<std::mutex> lock(id_mutex);
  assign_ids(type);
  return type.id.load(std::memory_order_relaxed);
}

std::int32_t list_type_id(const RecordType& type) {
  if (std::int32_t id = type.list_id.load(std::memory_order_acquire); id != 0) return id;
  std::lock_guard<std::mutex> lock(id_mutex);
  if (type.list_id.load(std::memory_order_relaxed) == 0) {
    type.list_id.store(next_id++, std::memory_order_release);
  }
  assign_ids(type);
  return type.list_id.load(std::memory_order_relaxed);
}

}  // namespace function_service
