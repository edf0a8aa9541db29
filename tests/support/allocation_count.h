// Counting of operator new calls, for tests and benchmarks that show a path allocates nothing.
// Linking this file replaces the global operator new and delete (all forms) with counting ones.
// Counting is per thread and off until the thread turns it on, so other threads never disturb
// a count. With COUNTED_ALLOCATION_HOOK=1 in the environment every counted allocation also
// calls counted_allocation_hook, a place for a debugger breakpoint.
#pragma once

#include <cstdint>

namespace test_support {

// Turns counting on or off for the calling thread.
void count_allocations(bool on);

// Allocations counted on the calling thread since the last reset.
std::uint64_t counted_allocations();
void reset_counted_allocations();

}  // namespace test_support
