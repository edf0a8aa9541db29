/*
 * Drives an RPC server over many connections and reduces the replies to rates, latencies and cost
 * per call. run_rpc starts the server, runs one drive thread per connection, raises a shared stop
 * flag and joins the threads before it adds up their results. Each drive keeps a fixed number of
 * calls in flight and pairs replies with send times by sequence number. ReplyReader parses only as
 * much of the reply stream as that needs, counting bytes as it goes.
 */
#include "bench/function_bench/rpc_load.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "bench/function_bench/child.h"
#include "bench/function_bench/stats.h"
#include "rpc/function_records.h"

namespace function_bench {

// A reply is two values, a header and a body. Messages with an odd type number count towards the
// bytes but not as values. False means the stream ended, failed or could not be parsed.
bool ReplyReader::next(std::uint64_t* seq, std::size_t* bytes) {
  *bytes = 0;
  for (int values = 0; values < 2;) {
    std::uint64_t len = 0;
    if (!uint(&len) || !fill(len)) return false;
    // Computed only after fill, which may move the buffered bytes to the front and change pos_.
    std::size_t body_end = pos_ + len;
    std::uint64_t type = 0;
    if (!uint(&type)) return false;
    if ((type & 1) == 0) {
      if (values == 0) *seq = header_seq(body_end);
      ++values;
    }
    pos_ = body_end;
    std::size_t prefix = 1;
    // Rebuilds the size of the length prefix: 1 byte below 128, else a marker plus the length's
    // own bytes. A length of 300 takes 3, so the message counts 303.
    for (std::uint64_t v = len; len >= 128 && v != 0; v >>= 8) ++prefix;
    *bytes += prefix + len;
  }
  return true;
}

// Makes n contiguous bytes available at pos_. Unread bytes slide to the front first, so offsets
// taken before a call that has to receive are stale after it.
bool ReplyReader::fill(std::size_t n) {
  if (end_ - pos_ >= n) return true;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() < n) buf_.resize(n);
  while (end_ < n) {
    // Asks for all the free space, so it may bring in part of later replies; those bytes stay
    // buffered for the next call.
    ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (r <= 0) return false;
    end_ += static_cast<std::size_t>(r);
  }
  return true;
}

bool ReplyReader::uint(std::uint64_t* v) {
  if (!fill(1)) return false;
  unsigned char b = static_cast<unsigned char>(buf_[pos_++]);
  if (b < 128) {
    *v = b;
    return true;
  }
  // The marker holds the negated byte count and the value follows with its high byte first: 254,
  // 1, 44 is two bytes, 1 * 256 + 44 = 300. More than 8 bytes would not fit the result.
  unsigned n = 256u - b;
  if (n > 8 || !fill(n)) return false;
  *v = 0;
  while (n-- > 0) *v = *v << 8 | static_cast<unsigned char>(buf_[pos_++]);
  return true;
}

std::uint64_t ReplyReader::header_seq(std::size_t end) {
  // Fields are numbered by increments, so starting one below 0 lets a first delta of 1 land on
  // field 0, whose v bytes are skipped. Field 1 is the sequence number; a delta of 2 reaches it
  // directly when field 0 is left out.
  std::uint64_t field = static_cast<std::uint64_t>(-1), delta = 0, v = 0;
  while (pos_ < end && uint(&delta) && delta != 0) {
    field += delta;
    if (!uint(&v)) return 0;
    if (field == 0) pos_ += v;
    if (field == 1) return v;
  }
  return 0;
}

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

// As the service's client does: Nagle's algorithm would hold a call back until the previous
// one is acknowledged.
std::unique_ptr<local_invoke::RpcClient> connect_client(int port) {
  auto client = local_invoke::RpcClient::connect(port);
  if (client) {
    int one = 1;
    ::setsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return client;
}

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
  // A ring of send times indexed by sequence number: call 1025 reuses slot 1, which is sound as
  // long as fewer than 1024 calls are in flight.
  std::vector<Clock::time_point> sent(1024);
  std::string bytes;
  std::uint64_t seq = 0;
  auto send_one = [&] {
    bytes.clear();
    ++seq;
    client->encode_call("Function.Invoke", seq, function_service::kInvocationRequestRecord,
                        &request, bytes);
    // Stamped after encoding and before sending, so the latency leaves out the client's own
    // encoding work.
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
    // Relaxed order is enough because the flag guards no other data; the results reach the main
    // thread through join.
    if (!stop.load(std::memory_order_relaxed)) {
      if (!send_one()) {
        out.failed = true;
        return;
      }
      ++in_flight;
    }
  }
}

std::size_t reply_size(const std::string& bootstrap) {
  int port = local_invoke::free_port();
  Child c = spawn(bootstrap, {"_LAMBDA_SERVER_PORT=" + std::to_string(port)});
  std::size_t size = 0;
  if (auto client = local_invoke::RpcClient::connect(port)) {
    const function_service::InvocationRequest request = sample_request();
    ReplyReader reader(client->fd());
    // The first reply may carry extra messages that next counts as well, so the second call
    // overwrites the size with that of a settled connection.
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
                   const Placement& where, double seconds, bool epoll_floor) {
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
    // One failed connection discards the whole run, since the remaining ones would have met a
    // lighter load.
    if (r.failed) return f;
    calls += r.calls;
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  if (calls == 0) return f;
  f.calls_per_s = static_cast<double>(calls) / elapsed;
  f.p50 = percentile(all, 0.50);
  f.p99 = percentile(all, 0.99);
  // The CPU time covers the server's whole life, start-up included: 400000 us over 20000 calls is
  // 20000 ns per call.
  f.cpu_ns_per_call = e.cpu_us * 1000 / static_cast<double>(calls);
  f.switches_per_call = e.switches / static_cast<double>(calls);
  return f;
}

}  // namespace function_bench
