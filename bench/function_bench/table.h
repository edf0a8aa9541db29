// The one table every case adds its rows to, printed once at the end with each target's
// verdict; and the progress lines on standard error. A figure below zero is "n/a".
#pragma once

#include <string>
#include <vector>

namespace function_bench {

constexpr double kNoFloor = -2;  // a row measured on the product alone

struct Row {
  std::string name, unit;
  double product, floor;
  std::string target;
};

void add_row(std::string name, std::string unit, double product, double floor,
             std::string target = "");

// Every row added so far, in order; a case may take back the rows it added.
std::vector<Row>& rows();

// The table, then one line naming the rows whose target was missed.
void print_table();

// A line on standard error as each case starts: a full run takes minutes.
void progress(const std::string& what);

}  // namespace function_bench
