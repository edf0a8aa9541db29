#include "rpc/rpc_loop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>

#include "rpc/call_threads.h"

namespace function_service {
namespace {

std::chrono::milliseconds send_slice(const RpcLimits& limits) {
  return std::clamp(limits.send_patience / 8, std::chrono::milliseconds(1),
                    std::chrono::milliseconds(1000));
}

}  // namespace

std::int64_t RpcLoop::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<RpcLoop> RpcLoop::make(const RpcLimits& limits, CallThreads& threads,
                                       CallWatch& watch) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return nullptr;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    if (wake_fd >= 0) ::close(wake_fd);
    ::close(epoll_fd);
    return nullptr;
  }
  std::shared_ptr<RpcLoop> loop(new (std::nothrow)
                                    RpcLoop(limits, threads, watch, epoll_fd, wake_fd));
  if (loop == nullptr) {
    ::close(wake_fd);
    ::close(epoll_fd);
    return nullptr;
  }
  watch.add(loop.get());
  return loop;
}

RpcLoop::RpcLoop(const RpcLimits& limits, CallThreads& threads, CallWatch& watch, int epoll_fd,
                 int wake_fd)
    : limits_(limits), threads_(threads), watch_(watch), epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

RpcLoop::~RpcLoop() {
  watch_.remove(this);
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

bool RpcLoop::adopt(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    arrived_.push_back(conn);
    load_.fetch_add(1, std::memory_order_relaxed);
    signal();  // a thread starting the loop finds the connection through the signal too
    if (running_) return true;
    running_ = true;
  }
  bool started = false;
  try {
    started = threads_.run([self = shared_from_this()] { self->run(); });
  } catch (const std::bad_alloc&) {
  }
  if (started) return true;
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  running_ = false;
  arrived_.erase(std::find(arrived_.begin(), arrived_.end(), conn));
  load_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void RpcLoop::post(std::shared_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  // A loop without a thread has dropped every connection of its own, this one too: its call
  // ended just before the drop and posts it just after. Kept, it would hold its socket open
  // until the loop next starts; let go, it closes with the caller's last hold.
  if (!running_) return;
  try {
    posted_.push_back(std::move(conn));
  } catch (const std::bad_alloc&) {
    // Looked at when its connection is next readable or writable, or at the next slice.
  }
  signal();
}

// REQUIRES: inbox_mutex_ held.
void RpcLoop::signal() {
  if (signalled_) return;
  signalled_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// On the watch's thread: the holder's call runs long, so a spare thread goes on with the loop.
bool RpcLoop::stalled(std::uint64_t call) {
  try {
    return threads_.run([self = shared_from_this(), call] {
      if (self->role().take(call)) self->take_over();
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void RpcLoop::take_over() {
  current_->call_left_loop();
  run();
}

void RpcLoop::take_inbox() {
  std::uint64_t count;
  (void)!::read(wake_fd_, &count, sizeof count);
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    signalled_ = false;
    taken_.swap(arrived_);
  }
  for (std::shared_ptr<Connection>& c : taken_) add(std::move(c));
  taken_.clear();
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    taken_.swap(posted_);
  }
  for (std::shared_ptr<Connection>& c : taken_) {
    // A connection already closed was posted by a call that ended after the bookkeeping saw it.
    if (!c->slot().dropped) review(*c, c->flush());
  }
  taken_.clear();
}

void RpcLoop::add(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  try {
    closed_.reserve(conns_.size() + 1);
    conns_.push_back(std::move(conn));
  } catch (const std::bad_alloc&) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;  // closed: nothing was read from it
  }
  c.slot().index = conns_.size() - 1;
  review(c, false);
}

// Brings the loop's view of `c` up to date: its interest, its place in the lists, its end.
void RpcLoop::review(Connection& c, bool waiting) {
  Connection::LoopSlot& s = c.slot();
  if (s.dropped) return;
  if (c.done()) {
    drop(c);
    return;
  }
  if (c.paused() && c.below_bound()) {
    c.resume();
    if (!s.in_work) {
      s.in_work = true;
      work_.push_back(&c);
    }
  }
  const std::uint32_t interest =
      (c.reading() && !c.paused() ? EPOLLIN : 0u) | (waiting ? EPOLLOUT : 0u);
  if (interest != s.interest || !s.registered) {
    epoll_event ev{};
    ev.events = interest;
    ev.data.ptr = &c;
    // With nothing to wait for a closed socket must not stay in the set, where it would be
    // reported at every wait.
    if (interest == 0) {
      if (s.registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd(), &ev);
      s.registered = false;
    } else if (::epoll_ctl(epoll_fd_, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd(), &ev) ==
               0) {
      s.registered = true;
    }
    s.interest = interest;
  }
  if (waiting && !s.blocked) {
    s.blocked = true;
    if (blocked_.empty()) next_check_ = std::chrono::steady_clock::now() + send_slice(limits_);
    blocked_.push_back(&c);
  } else if (!waiting && s.blocked) {
    s.blocked = false;
    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), &c));
  }
}

void RpcLoop::drop(Connection& c) {
  Connection::LoopSlot& s = c.slot();
  if (s.registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd(), nullptr);
  if (s.blocked) blocked_.erase(std::find(blocked_.begin(), blocked_.end(), &c));
  s.dropped = true;
  const std::size_t i = s.index;
  // Kept until the holder's pass is over: events and the work list may still name it. Room
  // for every connection is reserved as it arrives.
  closed_.push_back(std::move(conns_[i]));
  if (i + 1 != conns_.size()) {
    conns_[i] = std::move(conns_.back());
    conns_[i]->slot().index = i;
  }
  conns_.pop_back();
  load_.fetch_sub(1, std::memory_order_relaxed);
}

// Runs the received calls of every connection in the list; false when the loop passed to
// another thread during one of them.
bool RpcLoop::run_work() {
  while (work_head_ < work_.size()) {
    Connection* c = work_[work_head_];
    if (c->slot().dropped) {
      ++work_head_;
      continue;
    }
    if (!c->run_calls()) return false;
    ++work_head_;
    c->slot().in_work = false;
    review(*c, c->flush());
  }
  work_.clear();
  work_head_ = 0;
  return true;
}

void RpcLoop::check_blocked() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return;
  next_check_ = now + send_slice(limits_);
  for (std::size_t i = blocked_.size(); i-- > 0;) {
    Connection* c = blocked_[i];
    c->check_progress(now);
    review(*c, c->flush());
  }
}

void RpcLoop::run() {
  for (;;) {
    if (!run_work()) return;
    closed_.clear();
    if (conns_.empty()) {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      if (arrived_.empty() && posted_.empty()) {
        running_ = false;
        return;
      }
    }
    const int timeout = blocked_.empty() ? -1 : static_cast<int>(send_slice(limits_).count());
    const int n = ::epoll_wait(epoll_fd_, events_, std::size(events_), timeout);
    for (int i = 0; i < n; ++i) {
      Connection* c = static_cast<Connection*>(events_[i].data.ptr);
      if (c == nullptr) continue;
      const std::uint32_t ev = events_[i].events;
      if ((ev & EPOLLOUT) != 0) review(*c, c->flush());
    }
    // Connections may be dropped above, so inputs are taken in a second pass of their own.
    for (int i = 0; i < n; ++i) {
      Connection* c = static_cast<Connection*>(events_[i].data.ptr);
      if (c == nullptr) {
        take_inbox();
        continue;
      }
      const std::uint32_t ev = events_[i].events;
      if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
      // Dropped by the first pass, or no longer reading.
      if (c->slot().dropped || (c->slot().interest & EPOLLIN) == 0) continue;
      c->receive();
      if (!c->slot().in_work) {
        c->slot().in_work = true;
        work_.push_back(c);
      }
    }
    if (!blocked_.empty()) check_blocked();
  }
}

}  // namespace function_service
