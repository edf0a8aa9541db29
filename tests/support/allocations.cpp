/*
 * Routes every replaced operator new through one allocate(), which asks take() whether to fail
 * before it turns to the C heap. The counting functions and FailingAllocations write one
 * thread-local record that take() reads, so no lock is needed. Counting and failing are separate
 * switches with separate tallies. Since all memory comes from malloc or aligned_alloc, every
 * operator delete form can end in the same free().
 */
#include "tests/support/allocations.h"

#include <cstdlib>
#include <new>

namespace test_support {
namespace {

struct ThreadState {
  bool counting = false;
  std::uint64_t counted = 0;
  void (*observer)(std::size_t) = nullptr;

  bool failing = false;
  std::uint64_t seen = 0;
  std::uint64_t fail_at = 0;  // by count: the allocation to fail
  bool persistent = false;
  std::size_t min_size = 0;  // by size when not 0
  bool failed = false;
};

// FailingAllocations objects on a thread share this record, so only one may live there at a time:
// constructing one overwrites the plan and destroying one turns failing off.
thread_local ThreadState t_state;

// Whether this allocation is one to fail; counts it either way.
bool take(std::size_t size) {
  ThreadState& t = t_state;
  if (t.counting) {
    ++t.counted;
    // Runs inside operator new, so an observer that itself uses new would re-enter this line while
    // counting is on.
    if (t.observer != nullptr) t.observer(size);
  }
  if (!t.failing) return false;
  const std::uint64_t index = t.seen++;
  // With fail_at 2 the third allocation (index 2) fails, and persistent adds 3, 4 and so on. A
  // nonzero min_size decides alone.
  const bool fail = t.min_size != 0 ? size >= t.min_size
                                    : index == t.fail_at || (t.persistent && index > t.fail_at);
  t.failed = t.failed || fail;
  return fail;
}

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (take(size)) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at 64
  // become 128.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

}  // namespace

void count_allocations(bool on) {
  t_state.counting = on;
}
void reset_allocation_count() {
  t_state.counted = 0;
}
std::uint64_t allocations_counted() {
  return t_state.counted;
}
void on_counted_allocation(void (*observer)(std::size_t)) {
  t_state.observer = observer;
}

FailingAllocations::FailingAllocations(const Plan& plan) {
  t_state.seen = 0;
  t_state.fail_at = plan.nth;
  t_state.persistent = plan.persistent;
  t_state.min_size = plan.min_size;
  t_state.failed = false;
  t_state.failing = true;
}

FailingAllocations::~FailingAllocations() {
  t_state.failing = false;
}

bool FailingAllocations::failed() const {
  return t_state.failed;
}

std::uint64_t FailingAllocations::seen() const {
  return t_state.seen;
}

}  // namespace test_support

// Out of line: g++ otherwise sees a free meet an inlined operator new and warns of a mismatch.
namespace {
__attribute__((noinline)) void release(void* p) noexcept {
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = test_support::allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  // Forwarding counts an array allocation once, in the single-object form.
  return operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = test_support::allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
// An injected failure reaches nothrow callers as a null pointer.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return test_support::allocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return test_support::allocate(n, 0);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
