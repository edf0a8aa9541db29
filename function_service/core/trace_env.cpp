#include "core/trace_env.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace function_service {

// One value in the list of those not yet freed, oldest first; its "NAME=value" text follows it
// in the same allocation.
struct TraceValue {
  TraceValue* newer = nullptr;
  std::uint64_t number = 0;  // values set before it and it
  std::size_t holders = 0;   // scopes whose set() left it in place and that have not ended
  std::size_t size = 0;      // of the value
  char* entry() { return reinterpret_cast<char*>(this + 1); }
  std::string_view value() { return std::string_view(entry() + sizeof kTraceVariable, size); }
};

namespace {

// What the environment held before the first value of ours: never freed, never handed out.
// Static objects only, none with a destructor: calls may still be running while the process
// exits.
TraceValue first_value;
std::mutex list_mutex;
TraceValue* oldest = &first_value;
TraceValue* newest = &first_value;  // the variable's value now, when it is one of ours
std::size_t allocated = 0;

TraceValue* make_value(std::string_view value) {
  constexpr std::size_t kName = sizeof kTraceVariable - 1;
  void* memory = malloc(sizeof(TraceValue) + kName + 1 + value.size() + 1);
  if (memory == nullptr) return nullptr;
  TraceValue* v = new (memory) TraceValue;
  v->size = value.size();
  char* entry = v->entry();
  memcpy(entry, kTraceVariable, kName);
  entry[kName] = '=';
  memcpy(entry + kName + 1, value.data(), value.size());
  entry[kName + 1 + value.size()] = '\0';
  return v;
}

// Unlinks the oldest values that nobody can hold any more, oldest first, for free_values.
// REQUIRES: list_mutex held.
TraceValue* unlink_unheld() {
  TraceValue* first = oldest;
  TraceValue* last = nullptr;
  while (oldest != newest && oldest->holders == 0 &&
         newest->number - oldest->number >= kTraceValuesKept) {
    if (oldest != &first_value) --allocated;
    last = oldest;
    oldest = oldest->newer;
  }
  if (last == nullptr) return nullptr;
  last->newer = nullptr;
  return first;
}

void free_values(TraceValue* v) {
  while (v != nullptr) {
    TraceValue* next = v->newer;
    if (v != &first_value) free(v);
    v = next;
  }
}

// The value a thread's last scope held when it ended: still held until the thread's next set(),
// which gives it up under the lock it takes anyway, or until the thread ends. So an invocation
// takes the lock once, not twice; freeing comes one invocation later, never earlier.
struct Parked {
  TraceValue* value = nullptr;
  ~Parked() {
    if (value == nullptr) return;
    TraceValue* unheld;
    {
      std::lock_guard<std::mutex> lock(list_mutex);
      --value->holders;
      unheld = unlink_unheld();
    }
    free_values(unheld);
  }
};
thread_local Parked parked;

// Whether the variable is still `v`'s very entry: nobody set it meanwhile. putenv put it in
// place of the name's first entry, and setenv, putenv and unsetenv all replace or remove that
// one, so finding the entry itself is enough; the array is scanned, the texts are not read.
bool in_place(TraceValue* v) {
  if (v == &first_value || environ == nullptr) return false;
  const char* entry = v->entry();
  for (char** e = environ; *e != nullptr; ++e) {
    if (*e == entry) return true;
  }
  return false;
}

}  // namespace

bool TraceVariableScope::set(std::string_view value) {
  // Most often the value is the one this thread's last invocation held, still in place: then
  // nothing is made. Otherwise the new value is made outside the lock. The parked value is this
  // thread's own, so it may be read here; it holds no NUL byte, so neither does an equal value.
  TraceValue* const before = parked.value;
  const bool as_before = before != nullptr && before != &first_value && before->value() == value;
  const bool representable = as_before || value.find('\0') == std::string_view::npos;
  TraceValue* made = representable && !as_before ? make_value(value) : nullptr;
  bool placed = false;
  TraceValue* unheld;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    if (before != nullptr) {
      --before->holders;
      parked.value = nullptr;
    }
    // The change and the list move together, so the list's newest is always the variable's.
    const bool same = newest == before
                          ? as_before
                          : representable && newest != &first_value && newest->value() == value;
    if (same && in_place(newest)) {
      placed = true;  // nothing to change
    } else {
      // Rarely made here: the variable moved on from this thread's last value meanwhile.
      if (representable && made == nullptr) made = make_value(value);
      if (made != nullptr && putenv(made->entry()) == 0) {
        made->number = newest->number + 1;
        newest->newer = made;
        newest = made;
        ++allocated;
        made = nullptr;
        placed = true;
      }
    }
    held_ = newest;
    ++held_->holders;
    unheld = unlink_unheld();
  }
  if (made != nullptr) free(made);
  free_values(unheld);
  return placed;
}

TraceVariableScope::~TraceVariableScope() {
  if (held_ == nullptr) return;
  if (parked.value == nullptr) {
    parked.value = held_;
    return;
  }
  TraceValue* unheld;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    --held_->holders;
    unheld = unlink_unheld();
  }
  free_values(unheld);
}

std::size_t trace_values_allocated() {
  std::lock_guard<std::mutex> lock(list_mutex);
  return allocated;
}

}  // namespace function_service
