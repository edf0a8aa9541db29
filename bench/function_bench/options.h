// The benchmark's command line: the programs to measure and how long to measure them.
#pragma once

#include <string>

namespace function_bench {

struct Options {
  std::string bootstrap, floor, stripped, api_loop, slow;
  int runs = 200;     // cold starts of each program
  int rounds = 5;     // alternating rounds of the warm and RPC cases
  int cycles = 2000;  // invocations per warm run
  double seconds = 1.0;
  bool quick = false;
  std::string only = "cold,api,rpc";
};

// False, after naming an unknown argument on standard error, for a command line without the
// two programs, with an unknown argument or with a count that is not positive.
bool parse_options(int argc, char** argv, Options& o);

}  // namespace function_bench
