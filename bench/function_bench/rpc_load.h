// The load client of the legacy RPC interface: connections that keep a number of Invoke calls
// in flight for a set time against a server started as a child, and read the replies as framed
// messages without decoding their records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/function_bench/placement.h"
#include "core/invocation.h"
#include "tools/rpc_client/rpc_client.h"

namespace function_bench {

// Reads replies as framed messages: descriptions skipped, the first value of a reply is its
// header (whose Seq it returns), the second its record.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  // The next reply's Seq and size in bytes; false at the end of the stream.
  bool next(std::uint64_t* seq, std::size_t* bytes);

 private:
  bool fill(std::size_t n);
  bool uint(std::uint64_t* v);
  std::uint64_t header_seq(std::size_t end);

  int fd_;
  std::vector<char> buf_ = std::vector<char>(8192);
  std::size_t pos_ = 0, end_ = 0;
};

// A small Invoke request with every field the service sets.
function_service::InvocationRequest sample_request();

// A client whose socket sends each call at once; null when the port does not answer.
std::unique_ptr<local_invoke::RpcClient> connect_client(int port);

struct LoadResult {
  std::uint64_t calls = 0;
  std::vector<double> latencies_us;
  bool failed = false;
};

// One connection: `depth` calls kept in flight until `stop`, on the placement's client CPUs.
void drive(int port, int depth, const Placement& where, const std::atomic<bool>& stop,
           LoadResult& out);

struct RpcFigures {
  double calls_per_s = -1, p50 = -1, p99 = -1, cpu_ns_per_call = -1, switches_per_call = -1;
};

// The size of the function's steady-state Invoke reply, which the floor then imitates; 0 when
// it gave none.
std::size_t reply_size(const std::string& bootstrap);

// `path` served on the placement's CPUs, `connections` x `depth` calls for `seconds`; every
// figure -1 when a connection failed. `epoll_floor` asks the floor for its event-loop server.
RpcFigures run_rpc(const std::string& path, std::size_t reply_bytes, int connections, int depth,
                   const Placement& where, double seconds, bool epoll_floor = false);

}  // namespace function_bench
