// A caller's connection to the endpoint, and the table of all of them. Reads and writes give up
// at a deadline instead of waiting for ever, so that a silent or stalled peer costs a bounded
// time; the table bounds how many are open, closing the longest-idle ones to make room.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>

namespace local_invoke {

class ConnectionTable;

class ClientConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes `socket` non-blocking and enters it in `table`; `progress` is how long a read or a
  // write may wait for the peer to take or give a byte.
  ClientConnection(boost::asio::ip::tcp::socket socket, ConnectionTable& table,
                   Clock::duration progress);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Reads wait until `deadline` at the latest, and no longer than the progress bound past
  // the last byte when `progress_too`.
  void read_deadline(Clock::time_point deadline, bool progress_too);
  // Not waiting for an invocation: the table may close it to make room.
  void idle(bool idle);
  // Whether the table closed it: what was under way ends without an answer.
  bool closed_by_table();

  // Beast's SyncReadStream and SyncWriteStream. A write may come from another thread than
  // reads (a streamed reply), never two writes at once.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    // A wait first: between requests the next one has seldom come yet, and a read would only
    // say so.
    for (;;) {
      if (!wait(true, read_limit())) {
        ec = boost::beast::error::timeout;
        return 0;
      }
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != boost::asio::error::would_block) return n;
    }
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    last_write_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!wait(false, Clock::now() + progress_)) {
        ec = boost::beast::error::timeout;
        return 0;
      }
    }
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The end of a conversation that failed: no more replies, and what the peer still sends is
  // read and dropped for a short while, so that it sees the last reply instead of a reset.
  void finish();

 private:
  friend class ConnectionTable;

  Clock::time_point read_limit() const;
  // Until the socket is readable (or writable), or `until`: false then.
  bool wait(bool readable, Clock::time_point until);

  boost::asio::ip::tcp::socket socket_;
  ConnectionTable& table_;
  const Clock::duration progress_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool progress_too_ = false;
  // The table's view, under its lock.
  bool idle_ = true;
  bool evicted_ = false;
  Clock::time_point idle_since_ = Clock::now();
  // When the last write began: a connection is idle from its answer on, which its peer may
  // follow with a request on another connection before this one's thread comes back to read.
  std::atomic<Clock::rep> last_write_{0};
  std::list<ClientConnection*>::iterator entry_;
};

class ConnectionTable {
 public:
  // `bound` open connections at most; `log` says once when the bound is first met.
  ConnectionTable(std::size_t bound, std::function<void(const std::string&)> log)
      : bound_(bound), log_(std::move(log)) {}

  // Whether there is room for one more, after closing the longest-idle one if need be.
  bool make_room();
  std::size_t bound() const { return bound_; }

 private:
  friend class ClientConnection;

  void enter(ClientConnection* c);
  void leave(ClientConnection* c);
  void idle(ClientConnection* c, bool idle);

  std::mutex mu_;
  const std::size_t bound_;
  std::function<void(const std::string&)> log_;
  std::list<ClientConnection*> open_;
  std::size_t live_ = 0;  // open and not closed by the table
  bool said_ = false;
};

}  // namespace local_invoke
