// The built function against the floor program (bench/floor), each started as a child process
// and run in alternating rounds so that the noise of a shared machine falls on both alike;
// every figure is the median over rounds. Prints one table: product, floor, product / floor.
//
//   cold start  exec, one poll answered 500, the log line, exit: wall time, CPU time and page
//               faults of the child (wait4), syscalls from exec to exit
//   api warm    a run of --cycles invocations over the Runtime API: CPU and syscalls per cycle
//               (the cold start's share taken off), peak RSS
//   rpc         a load client of one thread per connection calling Invoke back to back on 1, 16
//               and 64 connections, and 16 calls kept in flight on one connection: calls/s, p50
//               and p99 latency, server CPU per call (the child's CPU over its whole life), its
//               output going to a pipe, as in the service. Each case runs with the server
//               unpinned, pinned to one CPU and to two (the client on the other CPUs), and on
//               four CPUs that each also run a busy loop the benchmark starts and stops itself.
//   rpc slow calls  with --slow=PATH: 1 and 16 connections each keeping 64 calls of 5 ms in
//               flight, against the floor running each on a thread of its own.
//   rpc behind a slow call  with --slow=PATH (bench/slow_function): on 4 connections, a call
//               sent 2 ms into a 20 ms call on the same connection: its reply latency, p50 and
//               p99, which bounds how soon it was read and started. No floor: the floor runs
//               a connection's calls one after another.
//
// Syscalls are counted with the raw_syscalls:sys_enter tracepoint through perf_event_open,
// attached to the child before it execs; where that is not permitted the column reads n/a.
//
//   api cycle   with --api-loop=PATH, api_loop_bench's in-process figures: CPU and heap
//               allocations per cycle of the client path against its bare socket loop
//
//   function_bench --bootstrap=PATH --floor=PATH [--stripped=PATH] [--api-loop=PATH] [--slow=PATH]
//                  [--runs=N] [--rounds=N] [--cycles=N] [--seconds=S] [--only=cold,api,rpc|slow]
//                  [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/socket_bytes.h"
#include "bench/support/verdict.h"
#include "core/invocation.h"
#include "rpc/function_records.h"
#include "tools/rpc_client/rpc_client.h"

extern char** environ;

namespace {

using bench_support::content_length;
using bench_support::send_all;

using Clock = std::chrono::steady_clock;

struct Options {
  std::string bootstrap, floor, stripped, api_loop, slow;
  int runs = 200;     // cold starts of each program
  int rounds = 5;     // alternating rounds of the warm and RPC cases
  int cycles = 2000;  // invocations per warm run
  double seconds = 1.0;
  bool quick = false;
  std::string only = "cold,api,rpc";
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return -1;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// ---- The table ----

constexpr double kNoFloor = -2;  // a row measured on the product alone

struct Row {
  std::string name, unit;
  double product, floor;
  std::string target;
};
std::vector<Row> g_rows;

void add_row(std::string name, std::string unit, double product, double floor,
             std::string target = "") {
  g_rows.push_back({std::move(name), std::move(unit), product, floor, std::move(target)});
}

std::string cell(double v) {
  if (v == kNoFloor) return "-";
  if (v < 0) return "n/a";
  char b[32];
  if (v >= 1000)
    std::snprintf(b, sizeof b, "%.0f", v);
  else if (v >= 10)
    std::snprintf(b, sizeof b, "%.1f", v);
  else
    std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// The table, then one line naming the rows whose target was missed.
void print_table() {
  std::printf("%-40s %-10s %12s %12s %8s  %-16s %s\n", "benchmark", "unit", "product", "floor",
              "ratio", "target", "verdict");
  int met = 0, unmeasured = 0;
  std::string missed;
  for (const Row& r : g_rows) {
    std::string ratio = r.product >= 0 && r.floor > 0 ? cell(r.product / r.floor) : "n/a";
    const bench::Verdict v = bench::judge(r.target, r.product, r.floor, r.unit);
    met += v == bench::Verdict::kMet;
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

// A line on standard error as each case starts: a full run takes minutes.
void progress(const std::string& what) {
  std::fprintf(stderr, "function_bench: %s\n", what.c_str());
}

// ---- Children ----

int g_syscall_tracepoint = [] {
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream in(path);
    int id = -1;
    if (in >> id) return id;
  }
  return -1;
}();

// A counter of syscalls made by children this thread starts after it, from their exec on
// (inherited disabled, enabled by the exec; a child's count joins this one when it ends); -1
// where not permitted.
int open_syscall_counter() {
  if (g_syscall_tracepoint < 0) return -1;
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = static_cast<std::uint64_t>(g_syscall_tracepoint);
  attr.disabled = 1;
  attr.enable_on_exec = 1;
  attr.inherit = 1;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

struct Child {
  pid_t pid = -1;
  int counter = -1;
  Clock::time_point started;
};

struct Ended {
  double wall_us = 0, cpu_us = 0, faults = 0, maxrss_kib = 0, syscalls = -1, switches = 0;
};

// Starts `path` with exactly `env` and its output thrown away. posix_spawn (a vfork) keeps the
// child's own work before exec, which its CPU and page faults would count, to a minimum.
// The write end of a pipe whose bytes are read and thrown away: what the service gives a
// function as standard output and error, so that writes meet a pipe as they do there.
int drained_pipe() {
  static const int write_end = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::abort();
    }
    std::thread([fd = ends[0]] {
      static char sink[1 << 16];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    }).detach();
    return ends[1];
  }();
  return write_end;
}

// With `cpus`, the child and every thread it starts run on those CPUs only. With `to_pipe`, its
// output goes to drained_pipe(), else to /dev/null.
Child spawn(const std::string& path, const std::vector<std::string>& env,
            const cpu_set_t* cpus = nullptr, std::vector<std::string> args = {},
            bool to_pipe = false) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child inherits the spawning thread's mask, set only around the spawn.
  cpu_set_t saved;
  if (cpus != nullptr) {
    sched_getaffinity(0, sizeof saved, &saved);
    sched_setaffinity(0, sizeof *cpus, cpus);
  }
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int out = to_pipe ? drained_pipe() : null;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  Child c;
  c.counter = open_syscall_counter();
  c.started = Clock::now();
  if (::posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  if (cpus != nullptr) sched_setaffinity(0, sizeof saved, &saved);
  return c;
}

Ended reap(Child& c) {
  int status = 0;
  rusage ru{};
  ::wait4(c.pid, &status, 0, &ru);
  Ended e;
  e.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - c.started).count();
  auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + static_cast<double>(tv.tv_usec); };
  e.cpu_us = us(ru.ru_utime) + us(ru.ru_stime);
  e.faults = static_cast<double>(ru.ru_minflt + ru.ru_majflt);
  e.maxrss_kib = static_cast<double>(ru.ru_maxrss);
  e.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  if (c.counter >= 0) {
    std::uint64_t n = 0;
    if (::read(c.counter, &n, sizeof n) == sizeof n) e.syscalls = static_cast<double>(n);
    ::close(c.counter);
  }
  return e;
}

// ---- A Runtime API that answers a set number of polls, then 500 ----

int listen_loopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::abort();
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

class RuntimeApi {
 public:
  RuntimeApi() {
    listen_fd_ = listen_loopback(0, &port_);
    poll_reply_ =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Lambda-Runtime-Aws-Request-Id: 8476a536-e9f4-11e8-9739-2dfe598c3fcd\r\n"
        "Lambda-Runtime-Deadline-Ms: 4102444800000\r\n"
        "Lambda-Runtime-Invoked-Function-Arn: "
        "arn:aws:lambda:us-east-2:123456789012:function:custom-runtime\r\n"
        "Lambda-Runtime-Trace-Id: "
        "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1\r\n"
        "Date: Tue, 01 Oct 2024 12:00:00 GMT\r\nContent-Length: " +
        std::to_string(kPayload.size()) + "\r\n\r\n" + std::string(kPayload);
    std::thread([this] { serve(); }).detach();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next `n` polls are answered 200, the one after 500. With `hold`, that last poll waits
  // unanswered until release(), so the caller can look at the child while it still lives.
  void allow(int n, bool hold = false) {
    hold_.store(hold);
    held_.store(false);
    polls_left_.store(n);
  }
  bool held() const { return held_.load(); }
  void release() { hold_.store(false); }

 private:
  static constexpr std::string_view kPayload = R"({"key":"value","n":[1,2,3],"nested":{"a":"b"}})";
  static constexpr std::string_view kAccepted =
      "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\n"
      "Date: Tue, 01 Oct 2024 12:00:00 GMT\r\nContent-Length: 16\r\n\r\n{\"status\":\"OK\"}\n";
  static constexpr std::string_view kRefused =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

  void serve() {
    bench_support::serve_one_by_one(listen_fd_, buf_, sizeof buf_, [this](char first) {
      if (first != 'G') return kAccepted;
      return polls_left_.fetch_sub(1) > 0 ? std::string_view(poll_reply_) : refusal();
    });
  }

  std::string_view refusal() {
    held_.store(true);
    while (hold_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return kRefused;
  }

  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> hold_{false}, held_{false};
  std::string poll_reply_;
  std::atomic<int> polls_left_{0};
  char buf_[64 * 1024];
};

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
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6);
  }
  return -1;
}

Ended run_api(RuntimeApi& api, const std::string& path, int cycles, bool peak_rss = false) {
  api.allow(cycles, peak_rss);
  Child c = spawn(path, {"AWS_LAMBDA_RUNTIME_API=" + api.address()});
  double rss = -1;
  if (peak_rss) {
    while (!api.held()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    rss = peak_rss_kib(c.pid);
    api.release();
  }
  Ended e = reap(c);
  e.maxrss_kib = rss;
  return e;
}

struct ColdFigures {
  double wall = 0, cpu = 0, faults = 0, syscalls = -1;
};

std::vector<ColdFigures> g_cold;  // per program, for the warm case's subtraction

void bench_cold(const Options& o, RuntimeApi& api) {
  std::vector<Program> ps = programs(o);
  std::vector<std::vector<Ended>> runs(ps.size());
  for (int i = 0; i < o.runs; ++i) {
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
  auto rows = [&](std::size_t p, const std::string& suffix) {
    const ColdFigures& a = g_cold[p];
    const ColdFigures& f = g_cold[1];
    add_row("cold start" + suffix + ": wall", "us", a.wall, f.wall, "<= 1.25x");
    add_row("cold start" + suffix + ": cpu", "us", a.cpu, f.cpu, "<= 1.25x");
    add_row("cold start" + suffix + ": page faults", "faults", a.faults, f.faults);
    add_row("cold start" + suffix + ": syscalls", "calls", a.syscalls, f.syscalls);
  };
  rows(0, "");
  if (ps.size() > 2) rows(2, " (stripped)");
}

void bench_api_warm(const Options& o, RuntimeApi& api) {
  std::vector<Program> ps = programs(o);
  ps.resize(2);
  if (g_cold.size() < 2) {  // no cold figures yet: measure a few to take off
    Options q = o;
    q.runs = 5;
    q.stripped.clear();
    std::size_t keep = g_rows.size();
    bench_cold(q, api);
    g_rows.resize(keep);
  }
  std::vector<std::vector<double>> cpu(2), sys(2), rss(2);
  for (int i = 0; i < o.rounds; ++i) {
    for (std::size_t p = 0; p < 2; ++p) {
      Ended e = run_api(api, ps[p].path, o.cycles, /*peak_rss=*/true);
      cpu[p].push_back((e.cpu_us - g_cold[p].cpu) * 1000 / o.cycles);
      sys[p].push_back(e.syscalls < 0 ? -1 : (e.syscalls - g_cold[p].syscalls) / o.cycles);
      rss[p].push_back(e.maxrss_kib);
    }
  }
  add_row("api warm cycle: cpu", "ns", median(cpu[0]), median(cpu[1]), "<= 1.1x");
  add_row("api warm cycle: syscalls", "calls", median(sys[0]), median(sys[1]), "= floor");
  add_row("api warm loop: peak rss", "KiB", median(rss[0]), median(rss[1]), "<= floor + 2048");
}

// ---- RPC ----

// Reads replies as framed messages: descriptions skipped, the first value of a reply is its
// header (whose Seq it returns), the second its record.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  // The next reply's Seq and size in bytes; false at the end of the stream.
  bool next(std::uint64_t* seq, std::size_t* bytes) {
    *bytes = 0;
    for (int values = 0; values < 2;) {
      std::uint64_t len = 0;
      if (!uint(&len) || !fill(len)) return false;
      std::size_t body_end = pos_ + len;
      std::uint64_t type = 0;
      if (!uint(&type)) return false;
      if ((type & 1) == 0) {
        if (values == 0) *seq = header_seq(body_end);
        ++values;
      }
      pos_ = body_end;
      std::size_t prefix = 1;
      for (std::uint64_t v = len; len >= 128 && v != 0; v >>= 8) ++prefix;
      *bytes += prefix + len;
    }
    return true;
  }

 private:
  bool fill(std::size_t n) {
    if (end_ - pos_ >= n) return true;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < n) buf_.resize(n);
    while (end_ < n) {
      ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r <= 0) return false;
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }
  bool uint(std::uint64_t* v) {
    if (!fill(1)) return false;
    unsigned char b = static_cast<unsigned char>(buf_[pos_++]);
    if (b < 128) {
      *v = b;
      return true;
    }
    unsigned n = 256u - b;
    if (n > 8 || !fill(n)) return false;
    *v = 0;
    while (n-- > 0) *v = *v << 8 | static_cast<unsigned char>(buf_[pos_++]);
    return true;
  }
  std::uint64_t header_seq(std::size_t end) {
    std::uint64_t field = static_cast<std::uint64_t>(-1), delta = 0, v = 0;
    while (pos_ < end && uint(&delta) && delta != 0) {
      field += delta;
      if (!uint(&v)) return 0;
      if (field == 0) pos_ += v;
      if (field == 1) return v;
    }
    return 0;
  }

  int fd_;
  std::vector<char> buf_ = std::vector<char>(8192);
  std::size_t pos_ = 0, end_ = 0;
};

function_service::InvocationRequest sample_request() {
  static const std::string payload(100, 'x');
  function_service::InvocationRequest r;
  r.payload = payload;
  r.request_id = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  r.x_amzn_trace_id = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1";
  r.deadline.seconds = 4102444800;
  r.invoked_function_arn = "arn:aws:lambda:us-east-2:123456789012:function:custom-runtime";
  return r;
}

// Where the server runs: unpinned, or on `server` with the client on `client`, and with a busy
// loop on each of the server's CPUs when `loaded`.
struct Placement {
  std::string name;
  bool pinned = false, loaded = false;
  cpu_set_t server{}, client{};
};

std::vector<Placement> placements() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  std::vector<Placement> out = {{"", false, false, {}, {}}};
  auto split = [&](std::string name, std::size_t n, bool loaded) {
    if (cpus.size() < n + 1) return;
    Placement p{std::move(name), true, loaded, {}, {}};
    CPU_ZERO(&p.server);
    CPU_ZERO(&p.client);
    for (std::size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i < n ? &p.server : &p.client);
    out.push_back(p);
  };
  split(" [1 cpu]", 1, false);
  split(" [2 cpus]", 2, false);
  split(" [4 cpus, busy]", std::min<std::size_t>(4, cpus.size() / 2), true);
  return out;
}

// One busy loop per CPU of the placement's server, each held to its CPU, until the scope ends.
class BusyLoops {
 public:
  explicit BusyLoops(const Placement& p) {
    if (!p.loaded) return;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (!CPU_ISSET(i, &p.server)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(i, &one);
      loops_.push_back(spawn("/bin/sh", {}, &one, {"-c", "while :; do :; done"}));
    }
  }
  ~BusyLoops() {
    for (Child& c : loops_) {
      ::kill(c.pid, SIGKILL);
      reap(c);
    }
  }

 private:
  std::vector<Child> loops_;
};

struct LoadResult {
  std::uint64_t calls = 0;
  std::vector<double> latencies_us;
  bool failed = false;
};

// The client's socket sends each call at once, as the service's client does (Nagle's algorithm
// would hold a call back until the previous one is acknowledged).
std::unique_ptr<local_invoke::RpcClient> connect_client(int port) {
  auto client = local_invoke::RpcClient::connect(port);
  if (client) {
    int one = 1;
    ::setsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return client;
}

// One connection: `depth` calls kept in flight until `stop`.
void drive(int port, int depth, const Placement& where, const std::atomic<bool>& stop,
           LoadResult& out) {
  if (where.pinned) sched_setaffinity(0, sizeof where.client, &where.client);
  auto client = connect_client(port);
  if (!client) {
    out.failed = true;
    return;
  }
  const function_service::InvocationRequest request = sample_request();
  ReplyReader reader(client->fd());
  std::vector<Clock::time_point> sent(1024);
  std::string bytes;
  std::uint64_t seq = 0;
  auto send_one = [&] {
    bytes.clear();
    ++seq;
    client->encode_call("Function.Invoke", seq, function_service::kInvocationRequestRecord,
                        &request, bytes);
    sent[seq % sent.size()] = Clock::now();
    return client->send_raw(bytes);
  };
  for (int i = 0; i < depth; ++i) {
    if (!send_one()) {
      out.failed = true;
      return;
    }
  }
  int in_flight = depth;
  while (in_flight > 0) {
    std::uint64_t got = 0;
    std::size_t size = 0;
    if (!reader.next(&got, &size)) {
      out.failed = true;
      return;
    }
    out.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - sent[got % sent.size()]).count());
    ++out.calls;
    --in_flight;
    if (!stop.load(std::memory_order_relaxed)) {
      if (!send_one()) {
        out.failed = true;
        return;
      }
      ++in_flight;
    }
  }
}

struct RpcFigures {
  double calls_per_s = -1, p50 = -1, p99 = -1, cpu_ns_per_call = -1, switches_per_call = -1;
};

// The size of the function's steady-state Invoke reply, which the floor then imitates.
std::size_t reply_size(const std::string& bootstrap) {
  int port = local_invoke::free_port();
  Child c = spawn(bootstrap, {"_LAMBDA_SERVER_PORT=" + std::to_string(port)});
  std::size_t size = 0;
  if (auto client = local_invoke::RpcClient::connect(port)) {
    const function_service::InvocationRequest request = sample_request();
    ReplyReader reader(client->fd());
    for (std::uint64_t seq = 1; seq <= 2; ++seq) {
      std::uint64_t got = 0;
      if (!client->send_invoke(seq, request) || !reader.next(&got, &size)) size = 0;
    }
  }
  ::kill(c.pid, SIGKILL);
  reap(c);
  return size;
}

RpcFigures run_rpc(const std::string& path, std::size_t reply_bytes, int connections, int depth,
                   const Placement& where, double seconds, bool epoll_floor = false) {
  int port = local_invoke::free_port();
  Child c = spawn(path,
                  {"_LAMBDA_SERVER_PORT=" + std::to_string(port),
                   "FLOOR_REPLY_BYTES=" + std::to_string(reply_bytes),
                   std::string("FLOOR_EPOLL=") + (epoll_floor ? "1" : "0")},
                  where.pinned ? &where.server : nullptr, {}, /*to_pipe=*/true);
  // The clock starts once the server listens, not while it starts.
  if (!local_invoke::RpcClient::connect(port)) {
    ::kill(c.pid, SIGKILL);
    reap(c);
    return {};
  }
  std::atomic<bool> stop{false};
  std::vector<LoadResult> results(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back(drive, port, depth, std::cref(where), std::cref(stop),
                         std::ref(results[i]));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(c.pid, SIGKILL);
  Ended e = reap(c);
  RpcFigures f;
  std::vector<double> all;
  std::uint64_t calls = 0;
  for (LoadResult& r : results) {
    if (r.failed) return f;
    calls += r.calls;
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  if (calls == 0) return f;
  f.calls_per_s = static_cast<double>(calls) / elapsed;
  f.p50 = percentile(all, 0.50);
  f.p99 = percentile(all, 0.99);
  f.cpu_ns_per_call = e.cpu_us * 1000 / static_cast<double>(calls);
  f.switches_per_call = e.switches / static_cast<double>(calls);
  return f;
}

// On each connection: a 20 ms call, then 2 ms later a call that returns at once, whose reply
// latency is taken; again until `seconds` have passed.
void behind_slow(int port, const Placement& where, double seconds, std::vector<double>& out) {
  if (where.pinned) sched_setaffinity(0, sizeof where.client, &where.client);
  auto client = connect_client(port);
  if (!client) return;
  function_service::InvocationRequest slow = sample_request(), fast = sample_request();
  slow.payload = "sleep:20";
  fast.payload = "{}";
  ReplyReader reader(client->fd());
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  for (std::uint64_t seq = 1; Clock::now() < end; seq += 2) {
    if (!client->send_invoke(seq, slow)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point sent = Clock::now();
    if (!client->send_invoke(seq + 1, fast)) return;
    for (int replies = 0; replies < 2; ++replies) {
      std::uint64_t got = 0;
      std::size_t size = 0;
      if (!reader.next(&got, &size)) return;
      if (got == seq + 1) {
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    }
  }
}

void bench_behind_slow(const Options& o, const Placement& where) {
  constexpr int kConnections = 4;
  std::vector<double> p50, p99;
  for (int i = 0; i < o.rounds; ++i) {
    const int port = local_invoke::free_port();
    Child c = spawn(o.slow, {"_LAMBDA_SERVER_PORT=" + std::to_string(port)},
                    where.pinned ? &where.server : nullptr, {}, /*to_pipe=*/true);
    if (local_invoke::RpcClient::connect(port)) {
      std::vector<std::vector<double>> got(kConnections);
      std::vector<std::thread> threads;
      for (int k = 0; k < kConnections; ++k) {
        threads.emplace_back(behind_slow, port, std::cref(where), 2 * o.seconds, std::ref(got[k]));
      }
      for (std::thread& t : threads) t.join();
      std::vector<double> all;
      for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
      p50.push_back(percentile(all, 0.5));
      p99.push_back(percentile(all, 0.99));
    }
    ::kill(c.pid, SIGKILL);
    reap(c);
  }
  add_row("rpc call behind a slow one" + where.name + ": p50", "us", median(p50), kNoFloor);
  add_row("rpc call behind a slow one" + where.name + ": p99", "us", median(p99), kNoFloor,
          "< 1000 us");
}

// With --slow: `connections` x 64 calls of 5 ms kept in flight, against the floor running each
// call on a thread of its own (FLOOR_SLEEP_MS), in turn.
double pipelined_slow_calls(const std::string& path, bool floor, int connections,
                            const Placement& where, double seconds) {
  constexpr int kDepth = 64;
  const int port = local_invoke::free_port();
  Child c = spawn(path, {"_LAMBDA_SERVER_PORT=" + std::to_string(port), "FLOOR_SLEEP_MS=5"},
                  where.pinned ? &where.server : nullptr, {}, /*to_pipe=*/true);
  double cps = -1;
  if (local_invoke::RpcClient::connect(port)) {
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> calls(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < connections; ++k) {
      threads.emplace_back([&, k] {
        if (where.pinned) sched_setaffinity(0, sizeof where.client, &where.client);
        auto client = connect_client(port);
        if (!client) return;
        function_service::InvocationRequest slow = sample_request();
        slow.payload = floor ? "{}" : "sleep:5";
        ReplyReader reader(client->fd());
        std::uint64_t seq = 0;
        for (int d = 0; d < kDepth; ++d) client->send_invoke(++seq, slow);
        for (int in_flight = kDepth; in_flight > 0; --in_flight) {
          std::uint64_t got = 0;
          std::size_t size = 0;
          if (!reader.next(&got, &size)) return;
          ++calls[k];
          if (!stop.load() && client->send_invoke(++seq, slow)) ++in_flight;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t total = 0;
    for (std::uint64_t n : calls) total += n;
    cps = static_cast<double>(total) / elapsed;
  }
  ::kill(c.pid, SIGKILL);
  reap(c);
  return cps;
}

void bench_pipelined_slow(const Options& o, const Placement& where) {
  for (int connections : {1, 16}) {
    std::vector<double> cps[2];
    for (int i = 0; i < o.rounds; ++i) {
      for (int p = 0; p < 2; ++p) {
        cps[p].push_back(pipelined_slow_calls(p == 0 ? o.slow : o.floor, p == 1, connections, where,
                                              2 * o.seconds));
      }
    }
    add_row(
        "rpc " + std::to_string(connections) + " conn x 64 slow calls" + where.name + ": calls/s",
        "calls/s", median(cps[0]), median(cps[1]), ">= 0.8x");
  }
}

// 16 peers that send calls with 64 KiB replies and never read them, beside 64 connections
// calling back to back: their calls/s against the same without the stalled peers (the floor
// column), and how long a new connection waits for its first reply.
void bench_stalled_peers(const Options& o) {
  constexpr int kStalled = 16, kLive = 64;
  std::vector<double> with, without, first_ms;
  const std::string message(64 << 10, 'm');
  for (int i = 0; i < o.rounds; ++i) {
    for (bool stalled : {true, false}) {
      const int port = local_invoke::free_port();
      Child c = spawn(ECHO_PATH, {"_LAMBDA_SERVER_PORT=" + std::to_string(port)}, nullptr, {},
                      /*to_pipe=*/true);
      std::vector<std::unique_ptr<local_invoke::RpcClient>> peers;
      if (!local_invoke::RpcClient::connect(port)) {
        ::kill(c.pid, SIGKILL);
        reap(c);
        continue;
      }
      if (stalled) {
        function_service::InvocationRequest big = sample_request();
        const std::string payload = "{\"message\":\"" + message + "\"}";
        big.payload = payload;
        for (int p = 0; p < kStalled; ++p) {
          peers.push_back(connect_client(port));
          std::string bytes;
          for (int k = 1; k <= 256; ++k) {
            peers.back()->encode_call("Function.Invoke", static_cast<std::uint64_t>(k),
                                      function_service::kInvocationRequestRecord, &big, bytes);
          }
          peers.back()->send_raw(bytes);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::atomic<bool> stop{false};
      std::vector<LoadResult> results(kLive);
      std::vector<std::thread> threads;
      const Placement anywhere;
      const Clock::time_point t0 = Clock::now();
      for (int k = 0; k < kLive; ++k) {
        threads.emplace_back(drive, port, 1, std::cref(anywhere), std::cref(stop),
                             std::ref(results[k]));
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
      // A new connection meanwhile.
      if (auto fresh = connect_client(port)) {
        const Clock::time_point sent = Clock::now();
        local_invoke::RpcReply reply;
        if (fresh->send_ping(1) && fresh->read_reply(&reply).ok() && stalled) {
          first_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
      }
      stop = true;
      for (std::thread& t : threads) t.join();
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      std::uint64_t calls = 0;
      for (const LoadResult& r : results) calls += r.calls;
      (stalled ? with : without).push_back(static_cast<double>(calls) / elapsed);
      ::kill(c.pid, SIGKILL);
      reap(c);
    }
  }
  add_row("rpc 64 conn beside 16 stalled peers: calls/s", "calls/s", median(with), median(without),
          ">= 0.9x");
  add_row("rpc new conn beside 16 stalled: 1st reply", "ms", median(first_ms), kNoFloor, "< 10 ms");
}

void bench_rpc(const Options& o) {
  const std::size_t reply_bytes = reply_size(o.bootstrap);
  if (reply_bytes == 0) std::fprintf(stderr, "rpc: the function gave no reply to calibrate on\n");
  struct Case {
    std::string name;
    int connections, depth;
  };
  const Case cases[] = {{"rpc 1 conn", 1, 1},
                        {"rpc 16 conn", 16, 1},
                        {"rpc 64 conn", 64, 1},
                        {"rpc 256 conn", 256, 1},
                        {"rpc 1 conn, 16 in flight", 1, 16}};
  for (const Placement& where : placements()) {
    const BusyLoops load(where);
    for (const Case& k : cases) {
      const std::string name = k.name + where.name;
      progress(name + ", " + std::to_string(o.rounds) + " rounds");
      // The product, the thread-per-connection floor and the epoll floor, in turn.
      std::vector<double> cps[3], p50[3], p99[3], cpu[3], sw[3];
      for (int i = 0; i < o.rounds; ++i) {
        for (int p = 0; p < 3; ++p) {
          RpcFigures f = run_rpc(p == 0 ? o.bootstrap : o.floor, reply_bytes, k.connections,
                                 k.depth, where, o.seconds, p == 2);
          if (f.calls_per_s < 0) std::fprintf(stderr, "%s: a connection failed\n", name.c_str());
          cps[p].push_back(f.calls_per_s);
          p50[p].push_back(f.p50);
          p99[p].push_back(f.p99);
          cpu[p].push_back(f.cpu_ns_per_call);
          sw[p].push_back(f.switches_per_call);
        }
      }
      const bool one = k.connections == 1 && k.depth == 1;
      const bool many = k.connections >= 16;
      const bool piped = k.depth > 1;
      add_row(name + ": calls/s", "calls/s", median(cps[0]), median(cps[1]));
      add_row(name + ": calls/s vs epoll", "calls/s", median(cps[0]), median(cps[2]),
              many ? ">= 0.9x" : "");
      add_row(name + ": p50", "us", median(p50[0]), median(p50[1]), one ? "<= 1.05x" : "");
      add_row(name + ": p99", "us", median(p99[0]), median(p99[1]), piped ? "< 2000 us" : "");
      add_row(name + ": server cpu/call", "ns", median(cpu[0]), median(cpu[1]));
      add_row(name + ": server cpu/call vs epoll", "ns", median(cpu[0]), median(cpu[2]),
              many ? "<= 1.15x" : "");
      add_row(name + ": switches/call", "switches", median(sw[0]), median(sw[1]));
      add_row(name + ": switches/call vs epoll", "switches", median(sw[0]), median(sw[2]));
    }
    if (!o.slow.empty()) {
      progress("rpc call behind a slow one" + where.name);
      bench_behind_slow(o, where);
      if (!where.loaded) bench_pipelined_slow(o, where);
    }
  }
  bench_stalled_peers(o);
}

// api_loop_bench's two loops in interleaved repetitions; the median of each.
void bench_api_in_process(const Options& o, bool quick) {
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

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string& out) {
      if (!a.starts_with(name)) return false;
      out = std::string(a.substr(name.size()));
      return true;
    };
    std::string v;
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
  return !o.bootstrap.empty() && !o.floor.empty() && o.runs > 0 && o.rounds > 0 && o.cycles > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: function_bench --bootstrap=PATH --floor=PATH [--stripped=PATH] "
                 "[--api-loop=PATH] [--slow=PATH] "
                 "[--runs=N] [--rounds=N] [--cycles=N] [--seconds=S] [--only=cold,api,rpc] "
                 "[--quick]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  RuntimeApi api;
  if (o.only.find("cold") != std::string::npos) {
    progress("cold start, " + std::to_string(o.runs) + " runs of each program");
    bench_cold(o, api);
  }
  if (o.only.find("api") != std::string::npos) {
    progress("api warm, " + std::to_string(o.rounds) + " rounds of " + std::to_string(o.cycles) +
             " cycles");
    bench_api_warm(o, api);
  }
  if (o.only.find("api") != std::string::npos && !o.api_loop.empty()) {
    progress("api cycle in-process");
    bench_api_in_process(o, o.quick);
  }
  if (o.only.find("rpc") != std::string::npos) {
    bench_rpc(o);
  } else if (o.only.find("slow") != std::string::npos && !o.slow.empty()) {
    // The slow-call and stalled-peer cases alone.
    for (const Placement& where : placements()) {
      const BusyLoops load(where);
      progress("rpc call behind a slow one" + where.name);
      bench_behind_slow(o, where);
      if (!where.loaded) bench_pipelined_slow(o, where);
    }
    bench_stalled_peers(o);
  }
  print_table();
  for (const Row& r : g_rows) {
    // A case that did not run (syscall counts may be unavailable; negative CPU is noise).
    if ((r.product < 0 || (r.floor < 0 && r.floor != kNoFloor)) && r.unit != "calls" &&
        r.unit != "ns" && r.unit != "allocs" && r.unit != "switches")
      return 1;
  }
  return 0;
}
