/*
 * Gathers rows in one process-wide list, then formats each figure, divides it by its floor and has
 * bench::judge rate it. Cases add rows as they run, and print_table reads them afterwards. Nothing
 * locks the list, so only one thread at a time may use it.
 */
#include "bench/function_bench/table.h"

#include <cstdio>
#include <utility>

#include "bench/support/verdict.h"

namespace function_bench {
namespace {

std::string cell(double v) {
  // kNoFloor is itself below zero, so it is tested before the "n/a" case.
  if (v == kNoFloor) return "-";
  if (v < 0) return "n/a";
  char b[32];
  // Decimals shrink as figures grow: 1234.6 gives 1235, 12.34 gives 12.3 and 1.5 gives 1.500.
  if (v >= 1000)
    std::snprintf(b, sizeof b, "%.0f", v);
  else if (v >= 10)
    std::snprintf(b, sizeof b, "%.1f", v);
  else
    std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

std::vector<Row>& rows() {
  static std::vector<Row> all;
  return all;
}

void add_row(std::string name, std::string unit, double product, double floor, std::string target) {
  rows().push_back({std::move(name), std::move(unit), product, floor, std::move(target)});
}

void print_table() {
  std::printf("%-40s %-10s %12s %12s %8s  %-16s %s\n", "benchmark", "unit", "product", "floor",
              "ratio", "target", "verdict");
  int met = 0, unmeasured = 0;
  std::string missed;
  for (const Row& r : rows()) {
    // The checks keep the negative markers and a zero floor out of the division.
    std::string ratio = r.product >= 0 && r.floor > 0 ? cell(r.product / r.floor) : "n/a";
    const bench::Verdict v = bench::judge(r.target, r.product, r.floor, r.unit);
    met += v == bench::Verdict::kMet;
    // A row without a target is kNone and enters no count.
    unmeasured += v == bench::Verdict::kUnmeasured || v == bench::Verdict::kUnknown;
    if (v == bench::Verdict::kMissed) missed += (missed.empty() ? "" : "; ") + r.name;
    std::printf("%-40s %-10s %12s %12s %8s  %-16s %s\n", r.name.c_str(), r.unit.c_str(),
                cell(r.product).c_str(), cell(r.floor).c_str(), ratio.c_str(), r.target.c_str(),
                bench::verdict_name(v));
  }
  std::printf("targets: %d met, %s%s", met,
              missed.empty() ? "none missed" : "MISSED: ", missed.c_str());
  if (unmeasured > 0) std::printf(", %d not judged (no figure)", unmeasured);
  std::printf("\n");
  std::fflush(stdout);
}

void progress(const std::string& what) {
  std::fprintf(stderr, "function_bench: %s\n", what.c_str());
}

}  // namespace function_bench
