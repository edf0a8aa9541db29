// The memory a streamed response costs: the streaming example run as its own process against a
// raw Runtime API on loopback that reads every chunk and throws it away, once per response size.
// For each size it prints the function's peak RSS (from wait4) and the time and throughput of
// the one invocation. A flat RSS column is the point: the stream is never held whole.
//   build/stream_rss_bench                 0, 1 MiB, 64 MiB and 1 GiB
//   build/stream_rss_bench --quick         0 and 1 MiB only
//   build/stream_rss_bench --function=PATH another streaming function taking {"size": N}
//   build/stream_rss_bench --rpc           over the legacy RPC interface, 0, 6 MB, 20 MB and 100 MiB: the
//                                          reply's payload or error is printed after the figures
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/socket_bytes.h"
#include "tools/rpc_client/rpc_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  bool ok = false;
  long peak_rss_kib = 0;
  std::string outcome;  // over RPC: what the reply carried
  std::uint64_t received = 0;  // body bytes the server read
  double seconds = 0;
};

// Reads from `fd` into `buf` until `have` holds `needed` bytes; false when the peer went.
bool fill(int fd, std::string& buf, std::size_t needed) {
  char chunk[1 << 16];
  while (buf.size() < needed) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including the next "\r\n\r\n"; the head goes to `head`, the rest stays.
bool read_head(int fd, std::string& buf, std::string& head) {
  for (std::size_t end; (end = buf.find("\r\n\r\n")) == std::string::npos;) {
    if (!fill(fd, buf, buf.size() + 1)) return false;
  }
  std::size_t end = buf.find("\r\n\r\n") + 4;
  head = buf.substr(0, end);
  buf.erase(0, end);
  return true;
}

// Reads a chunked body to its end, keeping nothing; counts its data bytes.
bool drain_chunked(int fd, std::string& buf, std::uint64_t& received) {
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (!fill(fd, buf, buf.size() + 1)) return false;
    }
    const std::uint64_t size = std::strtoull(buf.c_str(), nullptr, 16);
    buf.erase(0, eol + 2);
    if (size == 0) {
      if (!fill(fd, buf, 2)) return false;
      if (buf.starts_with("\r\n")) {
        buf.erase(0, 2);
        return true;
      }
      std::string trailers;
      return read_head(fd, buf, trailers);
    }
    received += size;
    for (std::uint64_t left = size + 2; left > 0;) {
      if (buf.empty() && !fill(fd, buf, 1)) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      buf.erase(0, take);
      left -= take;
    }
  }
}

Run stream_once(const std::string& function, std::uint64_t size) {
  Run run;
  int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 4) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return run;
  }
  const std::string api =
      "AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "AWS_LAMBDA_RUNTIME_API=", 23) != 0 &&
        std::strncmp(*e, "_LAMBDA_SERVER_PORT=", 20) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(const_cast<char*>(api.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(function.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, function.c_str(), &actions, nullptr, argv, env.data()) != 0) {
    std::perror("posix_spawn");
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);

  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  std::string buf, head;
  const std::string event = "{\"size\":" + std::to_string(size) + "}";
  const std::string invocation =
      "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: big\r\n"
      "Lambda-Runtime-Deadline-Ms: 4102444800000\r\nContent-Length: " +
      std::to_string(event.size()) + "\r\n\r\n" + event;
  const Clock::time_point since = Clock::now();
  bool ok = fd >= 0 && read_head(fd, buf, head) &&
            bench_support::send_all(fd, invocation.data(), invocation.size()) &&
            read_head(fd, buf, head) &&
            head.find("Transfer-Encoding: chunked") != std::string::npos &&
            drain_chunked(fd, buf, run.received);
  run.seconds = std::chrono::duration<double>(Clock::now() - since).count();
  constexpr std::string_view kAccepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
  constexpr std::string_view kStop =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ok = ok && bench_support::send_all(fd, kAccepted.data(), kAccepted.size()) &&
       read_head(fd, buf, head) && bench_support::send_all(fd, kStop.data(), kStop.size());
  if (fd >= 0) ::close(fd);
  ::close(listen_fd);
  int status = 0;
  rusage usage{};
  if (!ok) ::kill(pid, SIGKILL);
  ::wait4(pid, &status, 0, &usage);
  run.ok = ok && run.received == size;
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

long high_water_kib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The function as a legacy RPC server: one Invoke, its reply read (or refused by the client's
// own message bound), then the function is killed and its peak RSS taken.
Run rpc_once(const std::string& function, std::uint64_t size) {
  Run run;
  const int port = local_invoke::free_port();
  const std::string variable = "_LAMBDA_SERVER_PORT=" + std::to_string(port);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "AWS_LAMBDA_RUNTIME_API=", 23) != 0 &&
        std::strncmp(*e, "_LAMBDA_SERVER_PORT=", 20) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(function.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, function.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::perror("posix_spawn");
    return run;
  }
  const Clock::time_point since = Clock::now();
  {
    std::unique_ptr<local_invoke::RpcClient> client = local_invoke::RpcClient::connect(port);
    const std::string event = "{\"size\":" + std::to_string(size) + "}";
    function_service::InvocationRequest request;
    request.payload = event;
    request.request_id = "big";
    request.deadline.seconds = 4102444800;
    local_invoke::RpcReply reply;
    if (client != nullptr && client->send_invoke(1, request)) {
      function_service::Status s = client->read_reply(&reply);
      run.ok = true;
      if (!s.ok()) {
        run.outcome = "refused by the caller: " + s.message();
      } else if (reply.response.error != nullptr) {
        run.outcome = "error " + reply.response.error->type + ": " + reply.response.error->message;
      } else {
        run.received = reply.response.payload.size();
        run.outcome = std::to_string(run.received) + " payload bytes";
      }
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - since).count();
  // The function's own high-water mark: wait4's would count this process's memory at the spawn,
  // which shares it until the exec.
  run.peak_rss_kib = high_water_kib(pid);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string function = STREAM_EXAMPLE_PATH;
  std::vector<std::uint64_t> sizes = {0, 1ull << 20, 64ull << 20, 1ull << 30};
  bool rpc = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quick") {
      sizes = {0, 1ull << 20};
    } else if (arg == "--rpc") {
      rpc = true;
      sizes = {0, 6000000, 20000000, 100ull << 20};
    } else if (arg.starts_with("--function=")) {
      function = std::string(arg.substr(11));
    } else {
      std::fprintf(stderr, "usage: stream_rss_bench [--quick] [--rpc] [--function=PATH]\n");
      return 2;
    }
  }
  std::printf("%-14s %14s %12s %12s\n", "streamed bytes", "peak RSS KiB", "seconds", "MiB/s");
  int failed = 0;
  for (std::uint64_t size : sizes) {
    Run run = rpc ? rpc_once(function, size) : stream_once(function, size);
    if (!run.ok) {
      std::printf("%-14llu failed (received %llu bytes)\n", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(run.received));
      ++failed;
      continue;
    }
    std::printf("%-14llu %14ld %12.3f %12.1f\n", static_cast<unsigned long long>(size),
                run.peak_rss_kib, run.seconds,
                run.seconds > 0 ? static_cast<double>(size) / (1 << 20) / run.seconds : 0.0);
    if (rpc) std::printf("  %s\n", run.outcome.c_str());
  }
  return failed == 0 ? 0 : 1;
}
