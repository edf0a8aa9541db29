// ConnectionPool: the kept connections of one client, at most kMaxIdle, one per "host:port".
// take() hands out a connection checked without blocking: one the server closed, or that
// received anything while idle, is dropped instead (a stray reply other than a 408 goodbye is
// logged), and receive-buffer capacity above kKeptBodyCapacity is released. A resendable take
// (a GET, which goes again on a new connection should this one turn out closed) gets one kept
// for under kFreshFor unchecked: its last reply was read a moment ago, and the check would cost
// a system call per poll.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime_api/http/tcp_connection.h"

namespace function_service {

// A kept connection and the bytes it received beyond the last reply.
struct KeptConnection {
  std::string key;  // "host:port" connected to
  std::unique_ptr<TcpConnection> tcp;
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point kept_at;  // when it last became idle
};

inline constexpr std::chrono::microseconds kFreshFor{1000};

class ConnectionPool {
 public:
  // The idle connection to `key`, removed from the pool; null when none is usable.
  std::unique_ptr<KeptConnection> take(const std::string& key, bool resendable = false);
  // Keeps `c`, replacing another to the same key and the oldest when full.
  void put(std::unique_ptr<KeptConnection> c);

 private:
  std::vector<std::unique_ptr<KeptConnection>> idle_;
};

}  // namespace function_service
