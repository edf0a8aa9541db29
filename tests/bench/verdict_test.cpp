// The benchmark table's verdicts: each form of target the table uses, on both sides of its
// bound, and figures that could not be measured.
#include "bench/support/verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using bench::Verdict;

TEST(BenchVerdict, JudgesEachFormOfTarget) {
  struct Case {
    const char* target;
    double product, floor;
    Verdict expected;
    std::string unit = "";
  };
  const Case cases[] = {
      {"<= 1.25x", 125, 100, Verdict::kMet},
      {"<= 1.25x", 125.5, 100, Verdict::kMissed},
      {">= 0.8x", 80, 100, Verdict::kMet},
      {">= 0.8x", 79, 100, Verdict::kMissed},
      {"= floor", 14, 14, Verdict::kMet},
      {"= floor", 15, 14, Verdict::kMissed},
      {"<= floor + 2048", 3048, 1000, Verdict::kMet},
      {"<= floor + 2048", 3049, 1000, Verdict::kMissed},
      {"< 1000 us", 999, -2, Verdict::kMet},
      {"< 1000 us", 1000, -2, Verdict::kMissed},
      {"0 once warm", 0, 3, Verdict::kMet},
      {"0 once warm", 1, 0, Verdict::kMissed},
      {"", 5, 1, Verdict::kNone},
      // No figure: a syscall count the kernel did not allow, a floor that did not run.
      {"= floor", -1, 14, Verdict::kUnmeasured},
      {"<= 1.1x", 100, -1, Verdict::kUnmeasured},
      {"about right", 1, 1, Verdict::kUnknown},
      {"<= 1.25y", 1, 1, Verdict::kUnknown},
      {"< 10 ms", 9, -2, Verdict::kMet, "ms"},
      {"< 10 ms", 9000, -2, Verdict::kUnknown, "us"},  // another unit than the row's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " with " + std::to_string(c.product) + " against " +
                 std::to_string(c.floor));
    EXPECT_EQ(bench::judge(c.target, c.product, c.floor, c.unit), c.expected);
  }
}

}  // namespace
