/*
 * Replaces the global operator new and delete so that a test can count the allocations of a
 * stretch of code. The forms of new end in counted_alloc and those of delete in counted_free,
 * which rest on malloc and free. The switch and the count belong to the calling thread, so switch,
 * reset and read them on the thread being measured.
 */
#include "tests/support/allocation_count.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local std::uint64_t t_allocations = 0;
// Read once at start-up, so an allocation does not pay for an environment lookup.
const bool g_hook = std::getenv("COUNTED_ALLOCATION_HOOK") != nullptr;
}  // namespace

// The empty asm uses the size and noinline keeps the call real, so a debugger or tracer can stop
// at this unmangled name and see the size.
extern "C" __attribute__((noinline)) void counted_allocation_hook(std::size_t size) {
  asm volatile("" : : "r"(size) : "memory");
}

namespace {

void* counted_alloc(std::size_t size, std::size_t align) {
  if (t_counting) {
    ++t_allocations;
    if (g_hook) counted_allocation_hook(size);
  }
  // malloc(0) may return null, which the throwing forms would take for exhaustion.
  if (size == 0) size = 1;
  // Plain forms pass 0 and use malloc. aligned_alloc gets a multiple of the alignment: size 100 at
  // 64 becomes 163 / 64 * 64 = 128.
  return align <= alignof(std::max_align_t)
             ? std::malloc(size)
             : std::aligned_alloc(align, (size + align - 1) / align * align);
}

// Out of line: g++ otherwise sees the free meet an inlined operator new and warns of a mismatch.
__attribute__((noinline)) void counted_free(void* p) noexcept {
  std::free(p);
}

}  // namespace

namespace test_support {

// Leaves the count as it is, so counting can pause and resume.
void count_allocations(bool on) {
  t_counting = on;
}

std::uint64_t counted_allocations() {
  return t_allocations;
}

void reset_counted_allocations() {
  t_allocations = 0;
}

}  // namespace test_support

void* operator new(std::size_t n) {
  void* p = counted_alloc(n, 0);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = counted_alloc(n, static_cast<std::size_t>(a));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
// The nothrow forms hand a null straight back.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// Sizes and alignments are ignored from here on, since free() takes memory from both allocators.
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}
