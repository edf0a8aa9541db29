#include "core/trace_env.h"

#include <stdlib.h>

#include <array>
#include <mutex>
#include <string>

namespace function_service {
namespace {

constexpr std::size_t kSlots = 16;

struct Ring {
  std::mutex mu;
  std::array<std::string, kSlots> slots;
  std::size_t next = 0;
};

Ring& ring() {
  // Never destroyed: the environment may point into it until the very end of the process.
  static Ring* r = new Ring;
  return *r;
}

}  // namespace

bool set_trace_variable(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return false;
  Ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string& slot = r.slots[r.next];
  r.next = (r.next + 1) % kSlots;
  slot.assign(kTraceVariable);
  slot += '=';
  slot.append(value);
  return putenv(slot.data()) == 0;
}

}  // namespace function_service
