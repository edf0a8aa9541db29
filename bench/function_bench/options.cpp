/*
 * Fills Options from the command line by matching prefixes in order, then checks that what was
 * gathered is enough to run.
 */
#include "bench/function_bench/options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace function_bench {

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string& out) {
      if (!a.starts_with(name)) return false;
      out = std::string(a.substr(name.size()));
      return true;
    };
    std::string v;
    // The body is empty because value has already stored the text in its field; the first match
    // ends the chain.
    if (value("--bootstrap=", o.bootstrap) || value("--floor=", o.floor) ||
        value("--stripped=", o.stripped) || value("--only=", o.only) ||
        value("--api-loop=", o.api_loop) || value("--slow=", o.slow)) {
    } else if (value("--runs=", v)) {
      o.runs = std::atoi(v.c_str());
    } else if (value("--rounds=", v)) {
      o.rounds = std::atoi(v.c_str());
    } else if (value("--cycles=", v)) {
      o.cycles = std::atoi(v.c_str());
    } else if (value("--seconds=", v)) {
      o.seconds = std::atof(v.c_str());
    } else if (a == "--quick") {
      // Arguments apply from left to right, so "--quick --runs=10" ends with 10 runs but
      // "--runs=10 --quick" with 2.
      o.quick = true;  // every case once, briefly: proves the benchmark still runs
      o.runs = 2;
      o.rounds = 1;
      o.cycles = 20;
      o.seconds = 0.05;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  // atoi gives 0 for text that is no number, so "--runs=abc" is refused here.
  return !o.bootstrap.empty() && !o.floor.empty() && o.runs > 0 && o.rounds > 0 && o.cycles > 0;
}

}  // namespace function_bench
