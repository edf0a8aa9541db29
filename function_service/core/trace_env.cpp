#include "core/trace_env.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>

namespace function_service {
namespace {

constexpr std::size_t kSlots = 64;

// The strings handed to putenv, newest last. Never destroyed: the environment may point into
// them until the very end of the process.
std::atomic<char*> slots[kSlots];
std::atomic<std::size_t> next_slot{0};

}  // namespace

bool set_trace_variable(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return false;
  // Built outside any lock; only putenv's own lock is held for the change itself.
  constexpr std::size_t kName = sizeof kTraceVariable - 1;
  char* entry = static_cast<char*>(malloc(kName + 1 + value.size() + 1));
  if (entry == nullptr) return false;
  memcpy(entry, kTraceVariable, kName);
  entry[kName] = '=';
  memcpy(entry + kName + 1, value.data(), value.size());
  entry[kName + 1 + value.size()] = '\0';
  if (putenv(entry) != 0) {
    free(entry);
    return false;
  }
  // The string this one retires was replaced by kSlots - 1 newer values since it was set.
  const std::size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  free(slots[slot].exchange(entry, std::memory_order_acq_rel));
  return true;
}

}  // namespace function_service
