#include "core/trace_env.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace function_service {

namespace {

// One value in the list of those not yet freed, oldest first; its "NAME=value" text follows it
// in the same allocation.
struct TraceValue {
  TraceValue* newer = nullptr;
  std::uint64_t number = 1;  // values set before it and it, counting what the environment held
  std::size_t lasts = 0;     // threads whose last value it is
  std::size_t size = 0;      // of the value
  char* entry() { return reinterpret_cast<char*>(this + 1); }
  std::string_view value() { return std::string_view(entry() + sizeof kTraceVariable, size); }
};

// A thread that has set the variable.
struct Reader {
  // The number of the oldest value an invocation running on the thread may have read, 0 when
  // none runs: what it and every newer value must outlive. Written by the thread, read by sweeps.
  std::atomic<std::uint64_t> from{0};
  // The value the thread's last set() left in place. Changed by the thread under list_mutex.
  TraceValue* last = nullptr;
  Reader* next = nullptr;  // under list_mutex
  bool listed = false;     // the thread's own
  ~Reader();
};

// What the environment held before the first value of ours: never freed, never anyone's last.
// Static objects only, none with a destructor: calls may still be running while the process
// exits.
TraceValue first_value;
std::mutex list_mutex;
TraceValue* oldest = &first_value;
TraceValue* newest = &first_value;               // the variable's value now, when it is one of ours
std::atomic<TraceValue*> current{&first_value};  // `newest`, for looks without the lock
std::size_t allocated = 0;
Reader* readers = nullptr;
std::size_t swept_at = 0;  // `allocated` after the last sweep

thread_local Reader reader;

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

// Unlinks the values nobody can hold any more, for free_values: older than what every running
// invocation may have read and than the grace, and no thread's last (those are left in the list
// but do not keep newer ones). Costs a look at every reader, so it runs once per grace's worth
// of new values.
// REQUIRES: list_mutex held.
TraceValue* sweep() {
  std::uint64_t keep_from =
      newest->number >= kTraceValuesKept ? newest->number - kTraceValuesKept + 1 : 0;
  for (Reader* r = readers; r != nullptr; r = r->next) {
    const std::uint64_t from = r->from.load(std::memory_order_seq_cst);
    if (from != 0 && from < keep_from) keep_from = from;
  }
  TraceValue* unlinked = nullptr;
  TraceValue** link = &oldest;
  for (TraceValue* v = oldest; v != newest && v->number < keep_from; v = *link) {
    if (v->lasts != 0) {
      link = &v->newer;
      continue;
    }
    *link = v->newer;
    if (v != &first_value) --allocated;
    v->newer = unlinked;
    unlinked = v;
  }
  swept_at = allocated;
  return unlinked;
}

void free_values(TraceValue* v) {
  while (v != nullptr) {
    TraceValue* next = v->newer;
    if (v != &first_value) free(v);
    v = next;
  }
}

// Whether the variable is still `v`'s very entry: nobody set it meanwhile. putenv put it in
// place of the name's first entry, and setenv, putenv and unsetenv all replace or remove that
// one, so finding the entry itself is enough; getenv reads the environment as any handler's does.
bool in_place(TraceValue* v) {
  return v != &first_value && getenv(kTraceVariable) == v->entry() + sizeof kTraceVariable;
}

// Handlers on other threads read a value's text through the pointer putenv stores: the text must
// be visible first, on arm64 too. The race detector models no fences (and warns of them).
void text_before_pointer() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

Reader::~Reader() {
  if (!listed) return;
  TraceValue* unlinked;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    for (Reader** r = &readers; *r != nullptr; r = &(*r)->next) {
      if (*r == this) {
        *r = next;
        break;
      }
    }
    if (last != nullptr) --last->lasts;
    unlinked = sweep();
  }
  free_values(unlinked);
}

}  // namespace

bool TraceVariableScope::set(std::string_view value) {
  Reader& r = reader;
  set_ = true;
  outer_ = r.from.load(std::memory_order_relaxed);
  // Most often the value is the one this thread's last invocation left, still in place: then the
  // reads are held from it and nothing else is done. The hold is stored before `current` is
  // looked at, as a change stores `current` before a sweep looks at the holds: either the sweep
  // sees the hold or this sees the change. The last value is this thread's own, kept for it, so
  // it may be read here; it holds no NUL byte, so neither does an equal value.
  TraceValue* const before = r.last;
  const bool as_before = before != nullptr && before->value() == value;
  if (as_before) {
    if (outer_ == 0) r.from.store(before->number, std::memory_order_seq_cst);
    if (current.load(std::memory_order_seq_cst) == before && in_place(before)) return true;
  }
  const bool representable = as_before || value.find('\0') == std::string_view::npos;
  TraceValue* made = representable && !as_before ? make_value(value) : nullptr;
  bool placed = false;
  TraceValue* unlinked = nullptr;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    if (!r.listed) {
      r.next = readers;
      readers = &r;
      r.listed = true;
    }
    // The change and the list move together, so the list's newest is always the variable's.
    const bool same = representable && newest != &first_value && newest->value() == value;
    if (same && in_place(newest)) {
      placed = true;  // nothing to change
    } else {
      // Rarely made here: the variable moved on from this thread's last value meanwhile.
      if (representable && made == nullptr) made = make_value(value);
      if (made != nullptr) text_before_pointer();
      if (made != nullptr && putenv(made->entry()) == 0) {
        made->number = newest->number + 1;
        newest->newer = made;
        newest = made;
        current.store(made, std::memory_order_seq_cst);
        ++allocated;
        made = nullptr;
        placed = true;
      }
    }
    if (outer_ == 0) r.from.store(newest->number, std::memory_order_seq_cst);
    if (r.last != newest) {
      if (r.last != nullptr) --r.last->lasts;
      r.last = newest != &first_value ? newest : nullptr;
      if (r.last != nullptr) ++r.last->lasts;
    }
    if (allocated - swept_at >= kTraceValuesKept) unlinked = sweep();
  }
  if (made != nullptr) free(made);
  free_values(unlinked);
  return placed;
}

TraceVariableScope::~TraceVariableScope() {
  if (set_) reader.from.store(outer_, std::memory_order_release);
}

std::size_t trace_values_allocated() {
  TraceValue* unlinked;
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    unlinked = sweep();
    count = allocated;
  }
  free_values(unlinked);
  return count;
}

}  // namespace function_service
