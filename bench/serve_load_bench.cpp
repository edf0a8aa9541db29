// Latency and requests per second of the local endpoint (local_invoke --serve) under keep-alive
// clients, each sending one small Invoke after the other for a fixed time.
//   build/serve_load_bench [--tool=PATH] [--function=PATH] [--clients=N] [--concurrency=N]
//                          [--seconds=S]
// The tool defaults to this build's local_invoke, the function to the echo example.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/served.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the text after "--name=" in the first argument that has that prefix: with name "clients",
// "--clients=8" yields "8". Arguments that match no name are ignored, and "--clients=" yields an
// empty string rather than the fallback.
std::string flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = flag(argc, argv, "tool", LOCAL_INVOKE_PATH);
  const std::string function = flag(argc, argv, "function", ECHO_PATH);
  const int clients = std::atoi(flag(argc, argv, "clients", "1").c_str());
  const std::string concurrency = flag(argc, argv, "concurrency", "1");
  const double seconds = std::atof(flag(argc, argv, "seconds", "5").c_str());

  const int port = local_invoke::free_port();
  test_support::ProcessOptions options;
  // Its lines go nowhere: a reader would cost the machine what it measures.
  options.path = "/bin/sh";
  // The shell takes the two arguments after the script as $0 and $1, so paths with spaces stay
  // whole. With exec the tool takes over the shell's process, so the SIGTERM sent to served.pid()
  // reaches the tool itself.
  options.args = {"-c",
                  "exec \"$0\" --serve " + std::to_string(port) + " --concurrency " + concurrency +
                      " --queue 1000 \"$1\" >/dev/null",
                  tool, function};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(600);
  test_support::Process served(options);
  // A successful connect is the sign of readiness. The pauses alone allow 6000 x 5 ms, 30 seconds,
  // before giving up.
  bool up = false;
  for (int i = 0; i < 6000 && !up; ++i) {
    test_support::RawConnection probe(port);
    up = probe.connected();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!up) {
    std::fprintf(stderr, "the tool did not come up\n");
    return 1;
  }

  const std::string body = R"({"message":"hello"})";
  const std::string request =
      "POST /2015-03-31/functions/function/invocations HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(port) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  // One list per client, all created before the threads start, so each thread appends to its own
  // without a lock. Only the failure count is shared, hence atomic.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      test_support::RawConnection connection(port);
      // The time is checked only before a send, so a request under way at the end still finishes
      // and counts. That is why the rate below divides by the measured time, not by the seconds
      // asked for.
      while (Clock::now() < end) {
        const Clock::time_point sent = Clock::now();
        // The first failure ends this client and leaves no latency, so the count is of clients
        // that stopped, at most one each.
        if (!connection.send(request) || connection.read_reply().status != 200) {
          ++failures;
          return;
        }
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  kill(served.pid(), SIGTERM);
  served.wait();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Needs the sorted list. The index is rounded down: for 200 samples, p99 is 0.99 x 199 = 197.01,
  // so element 197.
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))];
  };
  std::printf(
      "clients %d, instances %s: %zu requests in %.2f s, %.0f requests/s; latency p50 %.1f us, "
      "p90 %.1f us, p99 %.1f us; %d failed\n",
      clients, concurrency.c_str(), all.size(), took, all.size() / took, at(0.5), at(0.9), at(0.99),
      failures.load());
  return failures.load() == 0 ? 0 : 1;
}
