// An event loop of the RPC server: one epoll set of connections, run by one thread at a time
// (its holder), which receives what readable connections hold, runs each complete call itself
// and then sends the connection's ready replies together. When the call watch sees the holder
// inside a call running long, a spare thread takes the loop over (reading_role.h) and goes on
// with every call already received; the first thread, once its call has replied, leaves the
// loop. A loop without connections lets its thread go back to the pool. Peers whose replies
// wait are looked at every slice of their patience and given up after it (connection.h).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/call_watch.h"
#include "rpc/connection.h"

namespace function_service {

class CallThreads;

class RpcLoop final : public Watched, public std::enable_shared_from_this<RpcLoop> {
 public:
  // nullptr when the system gives no epoll set or event descriptor now.
  static std::shared_ptr<RpcLoop> make(const RpcLimits& limits, CallThreads& threads,
                                       CallWatch& watch = CallWatch::shared());
  ~RpcLoop();
  RpcLoop(const RpcLoop&) = delete;
  RpcLoop& operator=(const RpcLoop&) = delete;

  // From the accepting thread: the loop serves `conn` from now on, starting a thread of the pool
  // for itself if it has none. False, and `conn` not taken, when no thread can be had.
  bool adopt(const std::shared_ptr<Connection>& conn);
  // From any thread: asks the holder to look at `conn` again (a call of it ended off the loop).
  // A loop without a thread keeps nothing: its connections have all been dropped.
  void post(std::shared_ptr<Connection> conn);
  // Connections adopted and not yet closed, for spreading new ones.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  CallThreads& threads() { return threads_; }

  // By the holder: runs `call` for `conn`, watched. False when the loop passed to another
  // thread meanwhile.
  template <typename Call>
  bool run_call(Connection* conn, Call&& call) {
    const std::uint64_t number = ++calls_;
    current_ = conn;
    role().start(number, now_ns());
    watch_.call_started();
    call();
    return role().release(number);
  }

 private:
  RpcLoop(const RpcLimits& limits, CallThreads& threads, CallWatch& watch, int epoll_fd,
          int wake_fd);

  static std::int64_t now_ns();
  std::shared_ptr<Watched> share() override { return weak_from_this().lock(); }
  bool stalled(std::uint64_t call) override;

  // As the holder, until no connection is left or another thread took the loop.
  void run();
  void take_over();
  bool run_work();
  void take_inbox();
  void signal();
  void add(std::shared_ptr<Connection> conn);
  void review(Connection& c, bool waiting);
  void drop(Connection& c);
  void check_blocked();

  const RpcLimits limits_;
  CallThreads& threads_;
  CallWatch& watch_;
  const int epoll_fd_;
  const int wake_fd_;
  std::atomic<std::size_t> load_{0};

  std::mutex inbox_mutex_;
  std::vector<std::shared_ptr<Connection>> arrived_;  // under inbox_mutex_, like the three below
  std::vector<std::shared_ptr<Connection>> posted_;
  bool running_ = false;  // a thread holds the loop, or is about to
  bool signalled_ = false;

  // The holder's.
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<Connection*> work_;  // connections with received bytes to run, from work_head_
  std::size_t work_head_ = 0;
  std::vector<Connection*> blocked_;  // connections whose replies wait for the peer
  std::chrono::steady_clock::time_point next_check_{};
  Connection* current_ = nullptr;  // whose call runs
  std::uint64_t calls_ = 0;
  std::vector<std::shared_ptr<Connection>> taken_;
  std::vector<std::shared_ptr<Connection>> closed_;  // dropped during the current pass
  epoll_event events_[64];
};

}  // namespace function_service
