// The summaries every case takes of its samples; -1 (no figure) for an empty sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace function_bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reorders `v`.
inline double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return -1;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

}  // namespace function_bench
