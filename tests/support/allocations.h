// Allocation counting and injected allocation failure, confined to the calling thread. Linking
// this file (by calling any function below) replaces the global operator new and delete of the
// executable; other threads are never counted and never failed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace test_support {

// Counting of operator new calls on this thread while on.
void count_allocations(bool on);
void reset_allocation_count();
std::uint64_t allocations_counted();
// Called with the size of each counted allocation (a place for a debugger's breakpoint), or
// nullptr for none.
void on_counted_allocation(void (*observer)(std::size_t size));

// While a FailingAllocations lives, operator new on this thread throws std::bad_alloc as its
// plan says: for the allocation `nth` from its start (0 is the next one) and, when `persistent`,
// every one after; or, when `min_size` is not 0, for every allocation of at least that size.
class FailingAllocations {
 public:
  struct Plan {
    std::uint64_t nth = 0;
    bool persistent = false;
    std::size_t min_size = 0;
  };
  explicit FailingAllocations(const Plan& plan);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Whether an allocation was made to fail so far.
  bool failed() const;
  // Allocations seen (failed or not) since the start.
  std::uint64_t seen() const;
};

}  // namespace test_support
