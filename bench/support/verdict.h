// Whether a benchmark figure meets its target, the target written as the table shows it:
// "<= 1.25x" or ">= 0.8x" (of the floor), "= floor", "<= floor + 2048", "< 1000 us" (the
// product alone, in the row's unit), "0 once warm". A target of another form is "?".
#pragma once

#include <cstdio>
#include <string>

namespace bench {

enum class Verdict { kNone, kMet, kMissed, kUnmeasured, kUnknown };

// `unit` is the row's: an absolute target in another unit is not judged.
inline Verdict judge(const std::string& target, double product, double floor,
                     const std::string& unit = "") {
  if (target.empty()) return Verdict::kNone;
  const bool relative =
      target.find("x") != std::string::npos || target.find("floor") != std::string::npos;
  if (product < 0 || (relative && floor <= 0)) return Verdict::kUnmeasured;
  double k = 0;
  char op[3] = {};
  int used = 0;
  if (target == "= floor") return product == floor ? Verdict::kMet : Verdict::kMissed;
  if (target == "0 once warm") return product == 0 ? Verdict::kMet : Verdict::kMissed;
  if (std::sscanf(target.c_str(), "%2[<>=] floor + %lf%n", op, &k, &used) == 2 &&
      used == static_cast<int>(target.size())) {
    k += floor;
  } else if (std::sscanf(target.c_str(), "%2[<>=] %lf%n", op, &k, &used) == 2) {
    const std::string rest = target.substr(static_cast<std::size_t>(used));
    if (rest == "x") {
      k *= floor;
    } else if (rest.size() < 2 || rest[0] != ' ' || rest.find(' ', 1) != std::string::npos ||
               (!unit.empty() && rest.substr(1) != unit)) {
      return Verdict::kUnknown;  // a unit is one word after a space, the row's own
    }
  } else {
    return Verdict::kUnknown;
  }
  const std::string o = op;
  bool met = false;
  if (o == "<=") {
    met = product <= k;
  } else if (o == "<") {
    met = product < k;
  } else if (o == ">=") {
    met = product >= k;
  } else if (o == ">") {
    met = product > k;
  } else {
    return Verdict::kUnknown;
  }
  return met ? Verdict::kMet : Verdict::kMissed;
}

inline const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kNone:
      return "";
    case Verdict::kMet:
      return "met";
    case Verdict::kMissed:
      return "MISSED";
    case Verdict::kUnmeasured:
      return "n/a";
    case Verdict::kUnknown:
      return "?";
  }
  return "";
}

}  // namespace bench
