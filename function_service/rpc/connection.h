// One accepted connection of the `Function` service (Ping, Invoke), served by an event loop
// (rpc_loop.h): every call gets one whole reply, one reply at a time, in the order calls finish;
// the socket is closed once reading has stopped and the last call has replied. Nothing here logs
// or ends the process.
//
// Reading stops when the peer closes or a message cannot be read; after a failed write, later
// replies are dropped. At `max_pending` calls running or waiting to send, reading pauses. Replies
// the peer does not take yet wait in the connection's queue, never on a thread; a peer that takes
// no byte of them for `send_patience` is given up (reset). Calls run on the loop's thread, one
// after another; while one of the connection's calls runs on another thread (its loop moved on
// without it), the calls read after it run on threads of their own, so none waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "rpc/function_records.h"
#include "rpc/wire/decoder.h"
#include "rpc/wire/encoder.h"

namespace function_service {

class RpcLoop;

struct RpcLimits {
  std::uint32_t max_pending = 256;
  std::chrono::milliseconds send_patience{60000};
  std::size_t loops = 0;  // 0: one per CPU the process may run on
};

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // A buffer's first room, and what it keeps between messages: above that it is given back
  // after use, so one large message does not pin its memory for the rest of the connection.
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kKeptCapacity = 4 * kBufferSize;
  static void release_if_large(std::string& buffer);

  // Takes ownership of `fd`. REQUIRES: `base` and `handler` outlive every call.
  Connection(int fd, const Context& base, const Handler& handler, const RpcLimits& limits,
             std::shared_ptr<RpcLoop> loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // For a connection never served: its descriptor is left open, for another try.
  void release_fd() { fd_ = -1; }

  // The rest is for the holder of the connection's loop, except flush().

  // One receive of what the socket holds.
  void receive();
  // Runs the complete calls buffered while below the bound. False when the loop passed to
  // another thread during a call: the caller must leave the loop without touching it.
  bool run_calls();
  // Sends queued replies without blocking; true when some are left waiting. Any thread.
  bool flush();
  // Gives the peer up once its queued replies made no progress for the patience.
  void check_progress(Clock::time_point now);

  bool reading() const { return !stopped_.load(std::memory_order_relaxed); }
  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  bool below_bound() const {
    return pending_.load(std::memory_order_seq_cst) < limits_.max_pending;
  }
  void resume() { paused_.store(false, std::memory_order_relaxed); }
  // Reading has stopped, every call has replied (or its reply was dropped) and no thread of a
  // call off the loop touches the connection any more.
  bool done() const {
    return !reading() && pending_.load(std::memory_order_seq_cst) == 0 &&
           off_loop_.load(std::memory_order_seq_cst) <= 0;
  }

  // The loop's own bookkeeping.
  struct LoopSlot {
    std::size_t index = 0;  // in the loop's list
    std::uint32_t interest = 0;
    bool registered = false;
    bool in_work = false;
    bool blocked = false;
    bool dropped = false;
  };
  LoopSlot& slot() { return slot_; }

  // By a spare thread that took the loop from the thread running one of this connection's calls.
  void call_left_loop() { off_loop_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  struct InvokeCall;
  struct OffLoopCall;

  enum class Front { kIncomplete, kDescription, kValue };
  Front front() const;
  void make_room();
  // Gathers the first message apart when it is large and not all here yet.
  void start_assembling();
  void stop_reading() { stopped_.store(true, std::memory_order_seq_cst); }
  // No byte of a later message is buffered: the call being served is the last the loop's flush
  // would wait for, so its reply may as well go at once.
  bool nothing_buffered() const { return in_pos_ == in_end_ && !assembling_; }
  // Both may take what `header` holds.
  bool serve_argument(RequestHeader& header);
  bool run_invoke(RequestHeader& header);
  // Runs the handler through `run`, which calls what it is handed and returns whether the loop
  // is still this thread's (`*held`), then replies. With `send_now` (a call off the loop, or the
  // last one received), or once the loop moved on, the reply is queued and sent under one hold
  // of the send lock, and the result is whether replies are left waiting for the peer; otherwise
  // the reply waits for the loop's next flush, and the result is false. The reply goes after the
  // run, so a watched run times the handler alone.
  template <typename Run>
  bool invoke_and_reply(const InvokeCall& call, bool send_now, Run&& run, bool* held);
  bool send_reply(const RequestHeader& call, std::string_view error, const RecordType& type,
                  const void* record, bool send_now = false);
  bool reply_error(const RequestHeader& call, std::string_view error, bool send_now = false);
  void after_off_loop_call() { finish_off_loop_call(flush()); }
  void finish_off_loop_call(bool waiting);
  void begin_call() { pending_.fetch_add(1, std::memory_order_acq_rel); }
  void end_calls(std::size_t n) { pending_.fetch_sub(n, std::memory_order_seq_cst); }
  bool flush_locked();
  void drop_queue_locked();
  void abandon_locked();

  int fd_;
  const Context& base_;
  const Handler& handler_;
  const RpcLimits limits_;
  const std::shared_ptr<RpcLoop> loop_;
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<int> off_loop_{0};  // calls running off the loop; briefly -1 around a hand-over

  // The loop holder's.
  class BufferSource;
  // Received bytes, [in_pos_, in_end_) not yet decoded; malloc'd, so a large message's buffer
  // grows in place where it can.
  char* in_ = nullptr;
  std::size_t in_size_ = 0, in_pos_ = 0, in_end_ = 0;
  // The body of a large message, gathered apart and handed to the decoder whole, so that it is
  // held once; its length prefix stays in in_.
  std::string big_;
  std::uint64_t big_length_ = 0;
  bool assembling_ = false;
  std::unique_ptr<BufferSource> source_;
  RecordDecoder decoder_;
  std::string message_;  // header, Ping and skipped argument bytes; an Invoke's go elsewhere
  RequestHeader header_;
  bool have_header_ = false;
  bool eof_ = false;
  // Written by the holder only, and read by a call off the loop as it ends: see
  // finish_off_loop_call.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  LoopSlot slot_;

  std::mutex send_mutex_;
  // Replies are queued: set under send_mutex_, read without it by flush(), which has nothing to
  // do while it is clear (a reply queued by another thread is sent by that thread).
  std::atomic<bool> queued_{false};
  RecordEncoder encoder_;  // guarded by send_mutex_, like all below
  std::string out_;        // replies queued; [0, sent_) already sent
  std::size_t sent_ = 0;
  std::vector<std::size_t> ends_;  // where each queued reply ends in out_, from first_end_ on
  std::size_t first_end_ = 0;
  bool broken_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;  // replies left waiting for the peer since last_progress_
  bool progressed_ = false;
  int queued_seen_ = -1;
  Clock::time_point last_progress_;
};

}  // namespace function_service
