// The reply side of a connection (connection.h): the queue replies wait in, its sending and
// the patience with a peer that does not take them.
#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "rpc/connection.h"
#include "rpc/reply_encoding.h"

namespace function_service {

bool Connection::send_reply(const RequestHeader& call, std::string_view error,
                            const RecordType& type, const void* record, bool send_now) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  // Once a write failed the stream is cut mid-message; nothing after it could be read.
  if (broken_) {
    end_calls(1);
    return false;
  }
  const std::size_t before = out_.size();
  try {
    encode_reply(encoder_, call, error, type, record, out_);
    ends_.push_back(out_.size());
    queued_.store(true, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // The peer would wait for this reply for ever: give the connection up.
    out_.resize(before);
    end_calls(1);
    abandon_locked();
    return false;
  }
  return send_now && flush_locked();
}

bool Connection::reply_error(const RequestHeader& call, std::string_view error, bool send_now) {
  const ErrorReply empty;
  return send_reply(call, error, kErrorReplyRecord, &empty, send_now);
}

bool Connection::flush() {
  // With the queue empty no reply waits for the peer either.
  if (!queued_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(send_mutex_);
  return flush_locked();
}

bool Connection::flush_locked() {
  std::size_t done = 0;
  while (sent_ < out_.size()) {
    const ssize_t n =
        ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      progressed_ = true;
      while (first_end_ < ends_.size() && ends_[first_end_] <= sent_) {
        ++first_end_;
        ++done;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken_ = true;
    drop_queue_locked();
    break;
  }
  end_calls(done);
  if (sent_ == out_.size()) {
    queued_.store(false, std::memory_order_relaxed);
    out_.clear();
    sent_ = 0;
    ends_.clear();
    first_end_ = 0;
    release_if_large(out_);
    waiting_ = false;
    return false;
  }
  if (!waiting_) {
    waiting_ = true;
    progressed_ = false;
    queued_seen_ = -1;
    last_progress_ = Clock::now();
  }
  // What has left is not kept while the rest waits.
  if (sent_ >= kKeptCapacity && sent_ >= out_.size() / 2) {
    out_.erase(0, sent_);
    for (std::size_t i = first_end_; i < ends_.size(); ++i) ends_[i] -= sent_;
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(first_end_));
    first_end_ = 0;
    sent_ = 0;
  }
  return true;
}

void Connection::drop_queue_locked() {
  queued_.store(false, std::memory_order_relaxed);
  end_calls(ends_.size() - first_end_);
  out_.clear();
  sent_ = 0;
  ends_.clear();
  first_end_ = 0;
  release_if_large(out_);
}

// A blocked send wakes only once much of the queue has drained, so the queue itself is looked
// at too: a peer taking a little at a time is making progress.
void Connection::check_progress(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (!waiting_) return;
  if (progressed_) {
    progressed_ = false;
    last_progress_ = now;
    queued_seen_ = -1;
  }
  int q = -1;
  if (::ioctl(fd_, SIOCOUTQ, &q) == 0 && (queued_seen_ < 0 || q < queued_seen_)) {
    if (queued_seen_ >= 0) last_progress_ = now;
    queued_seen_ = q;
  }
  if (now - last_progress_ >= limits_.send_patience) abandon_locked();
}

// Later replies are dropped; the loop's next receive meets the end at once.
void Connection::abandon_locked() {
  broken_ = true;
  abandoned_ = true;
  waiting_ = false;
  drop_queue_locked();
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace function_service
