// Many invocations at once over the Runtime API (Lambda Managed Instances): one function
// process running N workers, beside N separate single-loop processes (what the service does
// without Managed Instances) and beside the floor program running N hand-written loops on N
// threads, all against one concurrent Runtime API in this process that answers every poll at
// once (tests/support/concurrent_api.h). For N = 1, 4, 16 and 64, in alternating rounds, the
// median of: calls/s, CPU per invocation of the function's processes (from /proc, over the
// measured window only) and their resident set at its end. Then "behind a slow one": with 4
// workers, an invocation handed out 2 ms into a 20 ms one (bench/slow_function): its latency
// from hand-out to report, p50 and p99, beside the same invocation with nothing else running.
//
//   workers_bench --bootstrap=PATH --floor=PATH --slow=PATH [--seconds=S] [--rounds=N]
//                 [--counts=1,4,16,64] [--quick]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/concurrent_api.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ConcurrentApi;

struct Options {
  std::string bootstrap, floor, slow;
  double seconds = 2.0;
  int rounds = 3;
  int latency_samples = 300;
  std::vector<int> counts = {1, 4, 16, 64};
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Its output goes to /dev/null: the figures are the runtime's, not a pipe reader's.
pid_t spawn(const std::string& path, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null, 1);
  posix_spawn_file_actions_adddup2(&actions, null, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// User and system CPU of the whole process (all its threads) so far, in microseconds.
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return -1;
}

struct Figures {
  double calls_per_s = 0, cpu_us_per_call = 0, rss_kib = 0;
};

// `processes` copies of `path`, each with AWS_LAMBDA_MAX_CONCURRENCY=`workers` (none for 0),
// polling one API that answers at once; measured over `seconds` once they run warm.
Figures run_case(const std::string& path, int processes, int workers, double seconds) {
  ConcurrentApi api;
  api.serve_endlessly("{}");
  std::vector<std::string> env = {"AWS_LAMBDA_RUNTIME_API=" + api.address(), "TZ=UTC"};
  if (workers > 0) env.push_back("AWS_LAMBDA_MAX_CONCURRENCY=" + std::to_string(workers));
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) pids.push_back(spawn(path, env));
  const auto warm_until = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < warm_until || api.reports_counted() < 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto sum = [&](double (*f)(pid_t)) {
    double total = 0;
    for (pid_t p : pids) total += f(p);
    return total;
  };
  const std::uint64_t calls0 = api.reports_counted();
  const double cpu0 = sum(cpu_us);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t calls1 = api.reports_counted();
  const double cpu1 = sum(cpu_us);
  const auto t1 = Clock::now();
  Figures f;
  f.rss_kib = sum(rss_kib);
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  const double calls = static_cast<double>(calls1 - calls0);
  f.calls_per_s = calls / std::chrono::duration<double>(t1 - t0).count();
  f.cpu_us_per_call = calls > 0 ? (cpu1 - cpu0) / calls : -1;
  return f;
}

// Latency of a fast invocation from hand-out to report, each `samples` times; with `behind`,
// each handed out 2 ms into a 20 ms one, to a function running 4 workers.
std::vector<double> fast_latencies(const std::string& slow, int samples, bool behind) {
  ConcurrentApi api;
  pid_t pid = spawn(
      slow, {"AWS_LAMBDA_RUNTIME_API=" + api.address(), "TZ=UTC", "AWS_LAMBDA_MAX_CONCURRENCY=4"});
  std::size_t expected = 0;
  for (int i = 0; i < samples; ++i) {
    if (behind) {
      test_support::ApiInvocation slow_one;
      slow_one.id = "slow-" + std::to_string(i);
      slow_one.body = "sleep:20";
      api.add(slow_one);
      ++expected;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    test_support::ApiInvocation fast;
    fast.id = "fast-" + std::to_string(i);
    api.add(fast);
    ++expected;
    if (!api.wait_reports(expected)) {
      std::fprintf(stderr, "behind a slow one: reports stopped coming\n");
      break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::map<std::string, Clock::time_point> handed;
  for (const auto& p : api.polls()) handed[p.id] = p.handed_out;
  std::vector<double> ms;
  for (const auto& r : api.reports()) {
    if (r.id.rfind("fast-", 0) != 0) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(r.at - handed[r.id]).count());
  }
  return ms;
}

std::string cell(double v) {
  char b[32];
  if (v < 0) return "n/a";
  std::snprintf(b, sizeof b, v >= 1000 ? "%.0f" : v >= 10 ? "%.1f" : "%.3f", v);
  return b;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name, std::string& out) {
      if (a.rfind(name, 0) != 0) return false;
      out = a.substr(std::string(name).size());
      return true;
    };
    std::string v;
    if (value("--bootstrap=", o.bootstrap) || value("--floor=", o.floor) ||
        value("--slow=", o.slow)) {
    } else if (value("--seconds=", v)) {
      o.seconds = std::stod(v);
    } else if (value("--rounds=", v)) {
      o.rounds = std::stoi(v);
    } else if (value("--counts=", v)) {
      o.counts.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) o.counts.push_back(std::stoi(n));
    } else if (a == "--quick") {
      o.seconds = 0.2;
      o.rounds = 1;
      o.latency_samples = 20;
    } else {
      return false;
    }
  }
  return !o.bootstrap.empty() && !o.floor.empty() && !o.slow.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: workers_bench --bootstrap=PATH --floor=PATH --slow=PATH [--seconds=S] "
                 "[--rounds=N] [--counts=1,4,16,64] [--quick]\n");
    return 2;
  }
  struct Medians {
    std::vector<double> calls, cpu, rss;
    void add(const Figures& f) {
      calls.push_back(f.calls_per_s);
      cpu.push_back(f.cpu_us_per_call);
      rss.push_back(f.rss_kib);
    }
  };
  std::map<int, Medians> one, separate, floor;
  for (int round = 0; round < o.rounds; ++round) {
    for (int n : o.counts) {
      one[n].add(run_case(o.bootstrap, 1, n, o.seconds));
      separate[n].add(run_case(o.bootstrap, n, 0, o.seconds));
      floor[n].add(run_case(o.floor, 1, n, o.seconds));
    }
  }
  const double single_cpu = median(one[o.counts.front()].cpu);
  const double single_rss = median(one[o.counts.front()].rss);
  std::printf("%-4s %-28s %12s %12s %12s\n", "N", "case", "calls/s", "CPU us/call", "RSS KiB");
  for (int n : o.counts) {
    const char* names[] = {"one process, N workers", "N single-loop processes", "floor, N threads"};
    Medians* rows[] = {&one[n], &separate[n], &floor[n]};
    for (int i = 0; i < 3; ++i) {
      std::printf("%-4d %-28s %12s %12s %12s\n", n, names[i], cell(median(rows[i]->calls)).c_str(),
                  cell(median(rows[i]->cpu)).c_str(), cell(median(rows[i]->rss)).c_str());
    }
    const double calls_ratio = median(one[n].calls) / median(separate[n].calls);
    const double cpu_ratio = median(one[n].cpu) / single_cpu;
    const double cpu_beside = median(one[n].cpu) / median(separate[n].cpu);
    const double rss_over = median(one[n].rss) - single_rss;
    std::printf(
        "     workers / processes: calls %.3f (target >= 0.9 at 16), CPU %.3f; CPU / one worker's "
        "%.3f (<= 1.1); RSS over one worker's %+.0f KiB = %+.1f KiB per worker (<= 64)\n",
        calls_ratio, cpu_beside, cpu_ratio, rss_over, rss_over / n);
  }
  const std::vector<double> alone = fast_latencies(o.slow, o.latency_samples, false);
  const std::vector<double> behind = fast_latencies(o.slow, o.latency_samples, true);
  std::printf(
      "behind a slow one (4 workers, %zu samples): p50 %.3f ms, p99 %.3f ms; alone: "
      "p50 %.3f ms, p99 %.3f ms; p99 added %.3f ms (target < 1)\n",
      behind.size(), percentile(behind, 0.5), percentile(behind, 0.99), percentile(alone, 0.5),
      percentile(alone, 0.99), percentile(behind, 0.99) - percentile(alone, 0.99));
  return 0;
}
