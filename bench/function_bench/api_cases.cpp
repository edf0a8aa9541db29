/*
 * Runs the product and the floor side by side as child processes against the stub Runtime API, and
 * turns the medians of what reap measured into table rows. The programs keep fixed places in the
 * list, product 0 and floor 1, with an optional stripped copy at 2, and the rows index by those
 * places. The cold-start medians stay in g_cold, from which the warm case takes off the start-up
 * cost, filling it first when it is empty. The in-process figures come another way, from the JSON
 * that an external benchmark command prints.
 */
#include "bench/function_bench/api_cases.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/function_bench/child.h"
#include "bench/function_bench/stats.h"
#include "bench/function_bench/table.h"

namespace function_bench {
namespace {

struct Program {
  std::string label, path;
};

std::vector<Program> programs(const Options& o) {
  std::vector<Program> p = {{"product", o.bootstrap}, {"floor", o.floor}};
  if (!o.stripped.empty()) p.push_back({"product stripped", o.stripped});
  return p;
}

// The high-water mark of the resident set since exec, in KiB (wait4's figure would also count
// the spawning process's pages that the child shared before exec).
double peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // atof skips the padding after the six characters of the key and stops at the unit, so "VmHWM:
    // 5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6);
  }
  return -1;
}

Ended run_api(RuntimeApi& api, const std::string& path, int cycles, bool peak_rss = false) {
  // The stub is set up before the child exists, so that the child's first poll already meets the
  // right plan; 0 cycles is the cold start.
  api.allow(cycles, peak_rss);
  Child c = spawn(path, {"AWS_LAMBDA_RUNTIME_API=" + api.address()});
  double rss = -1;
  if (peak_rss) {
    while (!api.held()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The child must still be alive here, because /proc no longer shows memory figures once it has
    // exited. Hence the wait for held before this and the release only after it.
    rss = peak_rss_kib(c.pid);
    api.release();
  }
  Ended e = reap(c);
  // Replaces the ru_maxrss figure that reap filled in; it is -1 when no peak was asked for.
  e.maxrss_kib = rss;
  return e;
}

struct ColdFigures {
  double wall = 0, cpu = 0, faults = 0, syscalls = -1;
};

std::vector<ColdFigures> g_cold;  // per program, for the warm case's subtraction

}  // namespace

void bench_cold(const Options& o, RuntimeApi& api) {
  std::vector<Program> ps = programs(o);
  std::vector<std::vector<Ended>> runs(ps.size());
  for (int i = 0; i < o.runs; ++i) {
    // Interleaving the programs within each pass spreads drift in machine load or clock speed over
    // all of them.
    for (std::size_t p = 0; p < ps.size(); ++p) runs[p].push_back(run_api(api, ps[p].path, 0));
  }
  g_cold.clear();
  for (auto& r : runs) {
    std::vector<double> wall, cpu, faults, sys;
    for (const Ended& e : r) {
      wall.push_back(e.wall_us);
      cpu.push_back(e.cpu_us);
      faults.push_back(e.faults);
      sys.push_back(e.syscalls);
    }
    g_cold.push_back({median(wall), median(cpu), median(faults), median(sys)});
  }
  auto rows_of = [&](std::size_t p, const std::string& suffix) {
    const ColdFigures& a = g_cold[p];
    const ColdFigures& f = g_cold[1];
    add_row("cold start" + suffix + ": wall", "us", a.wall, f.wall, "<= 1.25x");
    add_row("cold start" + suffix + ": cpu", "us", a.cpu, f.cpu, "<= 1.25x");
    add_row("cold start" + suffix + ": page faults", "faults", a.faults, f.faults);
    add_row("cold start" + suffix + ": syscalls", "calls", a.syscalls, f.syscalls);
  };
  rows_of(0, "");
  if (ps.size() > 2) rows_of(2, " (stripped)");
}

void bench_api_warm(const Options& o, RuntimeApi& api) {
  std::vector<Program> ps = programs(o);
  ps.resize(2);
  if (g_cold.size() < 2) {  // no cold figures yet: measure a few to take off
    Options q = o;
    q.runs = 5;
    q.stripped.clear();
    // bench_cold appends its rows to the shared table, so the length noted here lets the resize
    // below cut them off again.
    std::size_t keep = rows().size();
    bench_cold(q, api);
    rows().resize(keep);
  }
  std::vector<std::vector<double>> cpu(2), sys(2), rss(2);
  for (int i = 0; i < o.rounds; ++i) {
    for (std::size_t p = 0; p < 2; ++p) {
      Ended e = run_api(api, ps[p].path, o.cycles, /*peak_rss=*/true);
      // Takes off the start-up share and spreads the rest over the cycles: 21000 us less a cold
      // 1000 us over 2000 cycles is 10000 ns per cycle.
      cpu[p].push_back((e.cpu_us - g_cold[p].cpu) * 1000 / o.cycles);
      sys[p].push_back(e.syscalls < 0 ? -1 : (e.syscalls - g_cold[p].syscalls) / o.cycles);
      rss[p].push_back(e.maxrss_kib);
    }
  }
  add_row("api warm cycle: cpu", "ns", median(cpu[0]), median(cpu[1]), "<= 1.1x");
  add_row("api warm cycle: syscalls", "calls", median(sys[0]), median(sys[1]), "= floor");
  add_row("api warm loop: peak rss", "KiB", median(rss[0]), median(rss[1]), "<= floor + 2048");
}

void bench_api_in_process(const Options& o, bool quick) {
  // A full run asks for at least two repetitions so that a median aggregate exists; a quick run
  // names no count, and pick then takes the plain entry.
  const std::string command = o.api_loop +
                              " --benchmark_filter='ProjectClientCycle|RawSocketCycle'"
                              " --benchmark_enable_random_interleaving=true"
                              " --benchmark_report_aggregates_only=true --benchmark_format=json" +
                              (quick ? std::string(" --benchmark_min_time=0.01")
                                     : " --benchmark_min_time=0.5 --benchmark_repetitions=" +
                                           std::to_string(std::max(o.rounds, 2))) +
                              " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  // The framework writes NaN (a zero count's coefficient of variation), which JSON lacks.
  for (std::size_t p; (p = out.find(": NaN")) != std::string::npos;) out.replace(p, 5, ": null");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(out, ec);
  // Gives -1 when the output did not parse, has no matching run or lacks the field, so a failed
  // command still yields rows.
  auto pick = [&](std::string_view name, std::string_view field) {
    if (ec || !doc.is_object() || !doc.as_object().contains("benchmarks")) return -1.0;
    for (const boost::json::value& b : doc.at("benchmarks").as_array()) {
      const boost::json::object& r = b.as_object();
      const auto* run = r.if_contains("run_name");
      const auto* aggregate = r.if_contains("aggregate_name");
      if (run == nullptr || !run->is_string() || !run->as_string().starts_with(name)) continue;
      // With repetitions only aggregates are listed: take the median.
      if (aggregate != nullptr && !(aggregate->is_string() && aggregate->as_string() == "median"))
        continue;
      const auto* v = r.if_contains(field);
      return v != nullptr && v->is_number() ? v->to_number<double>() : -1.0;
    }
    return -1.0;
  };
  add_row("api cycle in-process: cpu", "ns", pick("BM_ProjectClientCycle", "cpu_time"),
          pick("BM_RawSocketCycle", "cpu_time"), "<= 1.1x");
  add_row("api cycle in-process: heap allocs", "allocs", pick("BM_ProjectClientCycle", "allocs"),
          pick("BM_RawSocketCycle", "allocs"), "0 once warm");
}

}  // namespace function_bench
