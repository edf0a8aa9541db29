/*
 * Bounds how long a caller's connection may wait, and shuts down the longest-idle one when the
 * table is full. Reads and writes wait in one poll loop on the non-blocking socket. A connection
 * enters the table when built and leaves when destroyed; eviction only shuts its socket down, and
 * closing stays with the owner. The idle and evicted marks are touched under the table's mutex.
 */
#include "tools/local_invoke/client_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace local_invoke {

ClientConnection::ClientConnection(boost::asio::ip::tcp::socket socket, ConnectionTable& table,
                                   Clock::duration progress)
    : socket_(std::move(socket)), table_(table), progress_(progress) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  table_.enter(this);
}

ClientConnection::~ClientConnection() {
  // Out of the table before the descriptor can be reused: the table shuts sockets down by it.
  table_.leave(this);
  boost::system::error_code ec;
  socket_.close(ec);
}

void ClientConnection::read_deadline(Clock::time_point deadline, bool progress_too) {
  deadline_ = deadline;
  progress_too_ = progress_too;
}

ClientConnection::Clock::time_point ClientConnection::read_limit() const {
  if (!progress_too_) return deadline_;
  // Counted anew at each wait, so a peer that keeps sending extends the progress bound but never
  // the deadline.
  return std::min(deadline_, Clock::now() + progress_);
}

void ClientConnection::idle(bool idle) {
  table_.idle(this, idle);
}

bool ClientConnection::closed_by_table() {
  std::lock_guard<std::mutex> lock(table_.mu_);
  return evicted_;
}

bool ClientConnection::wait(bool readable, Clock::time_point until) {
  pollfd p{socket_.native_handle(), static_cast<short>(readable ? POLLIN : POLLOUT), 0};
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return false;
    // Rounded up: 0.3 ms left polls for 1 ms, where 0 would spin. A longer wait is cut into polls
    // of at most 60 s, which fit an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    // Ready, or hung up or failed: the next call says which.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
  }
}

void ClientConnection::finish() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  char scratch[65536];
  std::size_t dropped = 0;
  // One deadline for the whole loop, so a peer that trickles bytes cannot stretch the two seconds.
  read_deadline(Clock::now() + std::chrono::seconds(2), false);
  while (dropped < (64u << 20)) {
    const std::size_t n = read_some(boost::asio::buffer(scratch), ec);
    if (ec) break;
    dropped += n;
  }
}

bool ConnectionTable::make_room() {
  std::lock_guard<std::mutex> lock(mu_);
  if (live_ < bound_) return true;
  if (!said_) {
    said_ = true;
    // Called with the mutex held: the log function must not call back into the table.
    log_("local_invoke: " + std::to_string(bound_) +
         " connections open, the bound (--max-connections): the longest idle ones are closed "
         "to make room");
  }
  ClientConnection* oldest = nullptr;
  for (ClientConnection* c : open_) {
    if (c->idle_ && !c->evicted_ && (oldest == nullptr || c->idle_since_ < oldest->idle_since_)) {
      oldest = c;
    }
  }
  if (oldest == nullptr) return false;
  oldest->evicted_ = true;
  // Counted out before its owner leaves: with a bound of 2, live_ drops to 1 and the newcomer
  // makes it 2 again.
  --live_;
  // Its own thread sees the end of the stream and closes it.
  ::shutdown(oldest->socket_.native_handle(), SHUT_RDWR);
  return true;
}

void ConnectionTable::enter(ClientConnection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  c->entry_ = open_.insert(open_.end(), c);
  ++live_;
}

void ConnectionTable::leave(ClientConnection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(c->entry_);
  // An evicted connection already gave up its count in make_room().
  if (!c->evicted_) --live_;
}

void ConnectionTable::idle(ClientConnection* c, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle && !c->idle_) {
    using Clock = ClientConnection::Clock;
    const Clock::rep wrote = c->last_write_.load(std::memory_order_relaxed);
    c->idle_since_ = wrote != 0 ? Clock::time_point(Clock::duration(wrote)) : Clock::now();
  }
  c->idle_ = idle;
}

}  // namespace local_invoke
