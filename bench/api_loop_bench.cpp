// Cost of the Runtime API steady loop on the client side: one cycle is a poll answered 200 with
// the usual headers and a small payload, then a "null" response answered 202. The transport's
// own cycle (ApiTransport::cycle) is set against a bare blocking socket loop sending the same
// bytes, both served by a cheap keep-alive responder on its own thread.
//
// "CPU" is the benchmark thread's CPU time (user and system, so the loopback stack's share of
// sending counts); wall time also waits for the responder. Counters per cycle: user_ns and
// sys_ns (that CPU split), server_cpu_ns (the responder thread), allocs (operator new calls on the
// client thread after warm-up) and, for the project's path, x_raw (its CPU per cycle over the bare
// loop's).
//
// Set API_LOOP_ALLOC_HOOK=1 to have each counted allocation call api_loop_counted_allocation,
// a place for a debugger breakpoint. `api_loop_bench --cycles=N` runs N cycles of each loop
// outside the benchmark framework, for instruction counts under
// valgrind --tool=callgrind --toggle-collect='*measured_cycles*'.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base/status.h"
#include "bench/support/socket_bytes.h"
#include "function_service/context.h"
#include "function_service/handler.h"
#include "runtime_api/transport.h"
#include "tests/support/allocations.h"

// Allocation counting comes from tests/support/allocations: only this thread's are counted.
extern "C" __attribute__((noinline)) void api_loop_counted_allocation(std::size_t size) {
  asm volatile("" : : "r"(size) : "memory");
}

namespace {

using bench_support::content_length;
using bench_support::send_all;

using namespace function_service;

constexpr std::string_view kRequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
constexpr std::string_view kPayload = R"({"key":"value","n":[1,2,3],"nested":{"a":"b"}})";
constexpr std::string_view kApiPath = "/2018-06-01/runtime/invocation/";
constexpr int kWarmupCycles = 200;

std::string user_agent() {
  return "function-service-cpp/GNU-" + std::to_string(__GNUC__) + "." +
         std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
}

std::int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// This thread's user and system CPU so far, in ns.
struct CpuSplit {
  std::int64_t user = 0, sys = 0;
};
CpuSplit thread_cpu_split() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto ns = [](const timeval& tv) {
    return std::int64_t{tv.tv_sec} * 1'000'000'000 + std::int64_t{tv.tv_usec} * 1000;
  };
  return {ns(ru.ru_utime), ns(ru.ru_stime)};
}

// Answers GETs with the poll reply and anything else with 202, from bytes built once. One
// connection at a time: the loops here are sequential and each keeps a single connection.
class Responder {
 public:
  Responder() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("responder");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    poll_reply_ =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/json\r\n"
        "Lambda-Runtime-Aws-Request-Id: " +
        std::string(kRequestId) +
        "\r\n"
        "Lambda-Runtime-Deadline-Ms: 4102444800000\r\n"
        "Lambda-Runtime-Invoked-Function-Arn: "
        "arn:aws:lambda:us-east-2:123456789012:function:custom-runtime\r\n"
        "Lambda-Runtime-Trace-Id: "
        "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1\r\n"
        "Date: Tue, 01 Oct 2024 12:00:00 GMT\r\n"
        "Content-Length: " +
        std::to_string(kPayload.size()) + "\r\n\r\n" + std::string(kPayload);
    thread_ = std::thread([this] { serve(); });
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
    thread_.detach();  // lives as long as the process
  }

  int port() const { return port_; }
  std::int64_t cpu() const { return cpu_ns(clock_); }
  // From now on only `n` more polls succeed; the next one is answered 500. Negative: no limit.
  void limit_polls(std::int64_t n) { polls_left_.store(n); }

 private:
  static constexpr std::string_view kReportReply =
      "HTTP/1.1 202 Accepted\r\n"
      "Content-Type: application/json\r\n"
      "Date: Tue, 01 Oct 2024 12:00:00 GMT\r\n"
      "Content-Length: 16\r\n\r\n"
      "{\"status\":\"OK\"}\n";
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

  void serve() {
    bench_support::serve_one_by_one(listen_fd_, buf_, sizeof buf_,
                                    [this](char first) { return reply_for(first); });
  }

  std::string_view reply_for(char first) {
    if (first != 'G') return kReportReply;
    if (polls_left_.load(std::memory_order_relaxed) < 0) return poll_reply_;
    if (polls_left_.fetch_sub(1) > 0) return poll_reply_;
    return kRefusal;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  clockid_t clock_{};
  std::string poll_reply_;
  std::atomic<std::int64_t> polls_left_{-1};
  std::thread thread_;
  char buf_[64 * 1024];
};

Responder& responder() {
  static Responder* r = new Responder;
  return *r;
}

std::string address() {
  return "127.0.0.1:" + std::to_string(responder().port());
}

// The transport's own cycle, with its client and buffers kept across cycles.
class ProjectLoop {
 public:
  ProjectLoop() : handler_(make_handler([] {})), transport_(base_, address(), handler_) {}

  __attribute__((noinline)) Status cycle() { return transport_.cycle(); }

 private:
  const Context base_;
  const Handler handler_;
  ApiTransport transport_;
};

// The same bytes over one kept socket, parsed no more than the exchange needs.
class RawLoop {
 public:
  RawLoop() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(responder().port()));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::abort();
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string host = address();
    const std::string ua = user_agent();
    get_ = "GET " + std::string(kApiPath) + "next HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: " + ua + "\r\nAccept-Encoding: gzip\r\n\r\n";
    post_prefix_ = "POST " + std::string(kApiPath);
    post_suffix_ = "/response HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + ua +
                   "\r\nContent-Length: 4\r\nContent-Type: application/json\r\n"
                   "Accept-Encoding: gzip\r\n\r\nnull";
  }
  ~RawLoop() { ::close(fd_); }
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;

  __attribute__((noinline)) bool cycle() {
    if (!send_all(fd_, get_.data(), get_.size())) return false;
    std::string_view head, body;
    if (!read_reply("200", head, body)) return false;
    constexpr std::string_view kIdName = "\r\nLambda-Runtime-Aws-Request-Id: ";
    std::size_t p = head.find(kIdName);
    if (p == head.npos) return false;
    p += kIdName.size();
    std::string_view id = head.substr(p, head.find("\r\n", p) - p);
    if (post_prefix_.size() + id.size() + post_suffix_.size() > sizeof post_) return false;
    char* out = post_;
    out = std::copy(post_prefix_.begin(), post_prefix_.end(), out);
    out = std::copy(id.begin(), id.end(), out);
    out = std::copy(post_suffix_.begin(), post_suffix_.end(), out);
    benchmark::DoNotOptimize(body.data());
    if (!send_all(fd_, post_, static_cast<std::size_t>(out - post_))) return false;
    return read_reply("202", head, body);
  }

 private:
  // Reads one whole reply into buf_ (replies never run ahead of requests here).
  bool read_reply(std::string_view status, std::string_view& head, std::string_view& body) {
    std::size_t have = 0, end = std::string_view::npos;
    while (end == std::string_view::npos) {
      ssize_t n = ::recv(fd_, buf_ + have, sizeof buf_ - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
      end = std::string_view(buf_, have).find("\r\n\r\n");
    }
    head = std::string_view(buf_, end + 2);
    if (head.size() < 12 || head.substr(9, 3) != status) return false;
    std::size_t total = end + 4 + content_length(head);
    while (have < total) {
      ssize_t n = ::recv(fd_, buf_ + have, sizeof buf_ - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    body = std::string_view(buf_ + end + 4, total - end - 4);
    return true;
  }

  int fd_ = -1;
  std::string get_, post_prefix_, post_suffix_;
  char post_[1024];
  char buf_[16 * 1024];
};

double g_raw_cpu_per_cycle = 0;

// Runs the loop under the benchmark's timer and reports the per-cycle counters.
template <class Loop>
void measure(benchmark::State& state, Loop& loop, double* cpu_per_cycle) {
  for (int i = 0; i < kWarmupCycles; ++i) {
    if (!loop.cycle()) {
      state.SkipWithError("warm-up cycle failed");
      return;
    }
  }
  const std::int64_t server0 = responder().cpu();
  const std::int64_t cpu0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  const CpuSplit split0 = thread_cpu_split();
  test_support::reset_allocation_count();
  test_support::count_allocations(true);
  for (auto _ : state) {
    if (!loop.cycle()) {
      test_support::count_allocations(false);
      state.SkipWithError("cycle failed");
      return;
    }
  }
  test_support::count_allocations(false);
  const CpuSplit split1 = thread_cpu_split();
  const double cycles = static_cast<double>(state.iterations());
  state.counters["user_ns"] = static_cast<double>(split1.user - split0.user) / cycles;
  state.counters["sys_ns"] = static_cast<double>(split1.sys - split0.sys) / cycles;
  const double cpu = static_cast<double>(cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) / cycles;
  if (cpu_per_cycle != nullptr) *cpu_per_cycle = cpu;
  state.counters["server_cpu_ns"] = static_cast<double>(responder().cpu() - server0) / cycles;
  state.counters["allocs"] = static_cast<double>(test_support::allocations_counted()) / cycles;
}

// The bool-returning view of a loop that measure() wants.
struct ProjectCycles {
  ProjectLoop loop;
  bool cycle() {
    Status s = loop.cycle();
    if (!s.ok()) std::fprintf(stderr, "cycle: %s\n", s.message().c_str());
    return s.ok();
  }
};

void BM_RawSocketCycle(benchmark::State& state) {
  RawLoop loop;
  measure(state, loop, &g_raw_cpu_per_cycle);
}
BENCHMARK(BM_RawSocketCycle)->UseRealTime();

void BM_ProjectClientCycle(benchmark::State& state) {
  ProjectCycles loop;
  double cpu = 0;
  measure(state, loop, &cpu);
  if (g_raw_cpu_per_cycle > 0) state.counters["x_raw"] = cpu / g_raw_cpu_per_cycle;
}
BENCHMARK(BM_ProjectClientCycle)->UseRealTime();

// The transport itself, batch by batch: the responder refuses the poll after a batch, which
// ends the loop. Each batch dials afresh, so allocations here include that setup, spread over
// the batch.
void BM_ApiTransportBatch(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  static const Context base;
  const Handler handler = make_handler([] {});
  const std::string where = address();
  const std::int64_t server0 = responder().cpu();
  test_support::reset_allocation_count();
  while (state.KeepRunningBatch(batch)) {
    responder().limit_polls(batch);
    test_support::count_allocations(true);
    Status s = start_api_transport(base, where, handler);
    test_support::count_allocations(false);
    if (s.message().find("500") == std::string::npos) {
      state.SkipWithError(("transport stopped early: " + s.message()).c_str());
      break;
    }
  }
  responder().limit_polls(-1);
  const double cycles = static_cast<double>(state.iterations());
  state.counters["server_cpu_ns"] = static_cast<double>(responder().cpu() - server0) / cycles;
  state.counters["allocs"] = static_cast<double>(test_support::allocations_counted()) / cycles;
}
BENCHMARK(BM_ApiTransportBatch)->Arg(100)->Arg(1000)->UseRealTime();

template <class Loop>
__attribute__((noinline)) bool measured_cycles(Loop& loop, int n) {
  for (int i = 0; i < n; ++i) {
    if (!loop.cycle()) return false;
  }
  return true;
}

template <class Loop>
bool run_fixed(int n) {
  Loop loop;  // one at a time: the responder serves a single connection
  for (int i = 0; i < kWarmupCycles; ++i) {
    if (!loop.cycle()) return false;
  }
  return measured_cycles(loop, n);
}

// Fixed cycle counts for instruction counting; the warm-up stays outside the collected part.
int run_fixed_cycles(int n) {
  if (!run_fixed<RawLoop>(n) || !run_fixed<ProjectCycles>(n)) return 1;
  std::printf("ran %d cycles of each loop\n", n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("API_LOOP_ALLOC_HOOK") != nullptr) {
    test_support::on_counted_allocation(api_loop_counted_allocation);
  }
  constexpr std::string_view kCycles = "--cycles=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kCycles)) {
    return run_fixed_cycles(std::atoi(argv[1] + kCycles.size()));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
