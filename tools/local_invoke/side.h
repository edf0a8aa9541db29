// What the tool plays towards the function: the Runtime API, or the legacy RPC caller. The
// session (main.cpp) drives a side from one thread; a side's own threads (connections, calls)
// report back through its state and wake the session through the Waker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/status.h"
#include "tools/local_invoke/options.h"

namespace local_invoke {

using Steady = std::chrono::steady_clock;

// The service's bound on a response handed back whole (a plain Invoke's); a function's post
// past it is read through and dropped, the function living on.
constexpr std::size_t kMaxResponse = 6291556;
// A streamed piece goes to a PieceSink in parts of at most this many bytes.
constexpr std::size_t kMaxPiece = 1 << 20;

// A self-pipe: other threads make the session's poll() return.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return read_fd_; }
  void wake();
  void clear();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Where a streamed response's bytes go as they arrive, besides the tool's own lines (the serve
// mode's InvokeWithResponseStream). Called from a side's thread, never concurrently.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // The function began a streamed response of `content_type`.
  virtual void begin(std::string_view content_type) = 0;
  // One piece as the function flushed it (a part of one, past kMaxPiece bytes).
  virtual void bytes(std::string_view data) = 0;
};

struct Invocation {
  int number = 0;  // from 1
  std::string request_id;
  std::shared_ptr<const Event> event;  // shared: a side may still be sending it at a time-out
  std::string trace_id;
  std::string client_context;                   // compact JSON, or empty
  std::string function_arn;                     // as the caller named it; empty: the option's
  std::shared_ptr<PieceSink> pieces = nullptr;  // null: a streamed response is only shown
};

struct Outcome {
  bool error = false;
  std::string document;            // the result's exact bytes, or the error document
  std::string error_type;          // the function's own error type, when it names one
  bool connection_failed = false;  // no reply came, as when the function dies
  bool too_large = false;          // past kMaxResponse: `document` holds none of it
  bool streamed = false;           // the function streamed it
  std::size_t body_at = 0;  // a streamed function URL answer: where the body after the head starts
  Steady::duration took{};
};

class Side {
 public:
  virtual ~Side() = default;
  // "the Runtime API at 127.0.0.1:9001", for the first line of a run.
  virtual std::string describe() const = 0;
  // The variables that point the next child at this side (others of both kinds unset).
  virtual std::map<std::string, std::string> child_env() = 0;
  // The child given child_env() is about to start: connections from now on are its own.
  virtual void child_started() = 0;
  // That child runs as `pid`, the leader of its process group.
  virtual void child_running(int /*pid*/) {}
  // The child has ended or been stopped; whatever was under way with it is dropped.
  virtual void child_ended() = 0;
  // The function waits for an invocation (Runtime API: it polls; RPC: it answered Ping).
  virtual bool ready() = 0;
  virtual void hand(const Invocation& invocation) = 0;
  // The outcome of the invocation handed last, once it is in.
  std::optional<Outcome> outcome() {
    std::lock_guard<std::mutex> lock(mu_);
    return outcome_;
  }
  // With --max-concurrency, several invocations are under way at once and each outcome is
  // taken by its request ID, once it is in.
  virtual std::optional<Outcome> take_outcome(const std::string& /*request_id*/) {
    return std::nullopt;
  }
  // The tool has given up on that invocation (its deadline passed): a post for it is refused.
  virtual void give_up(const std::string& /*request_id*/) {}
  // Lines worth showing that arrived from the side's threads (protocol faults and the like).
  std::vector<std::string> take_notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(notes_, {});
  }
  // Labelled lines from the side's threads, as they came: a streamed response's pieces, an
  // init error's report.
  std::vector<std::pair<std::string, std::string>> take_lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }
  // The same for lines of one invocation among several under way (--max-concurrency), each
  // with its request ID.
  std::vector<std::tuple<std::string, std::string, std::string>> take_owned_lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(owned_lines_, {});
  }
  // Whether the function reported that its set-up failed.
  bool init_failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return init_failed_;
  }
  // The error document it reported then, with its type; empty when none.
  std::pair<std::string, std::string> init_error() {
    std::lock_guard<std::mutex> lock(mu_);
    return init_error_;
  }

 protected:
  // Guards the two below and whatever else a side's threads share with the session.
  std::mutex mu_;
  std::optional<Outcome> outcome_;
  std::vector<std::string> notes_;
  std::vector<std::pair<std::string, std::string>> lines_;
  std::vector<std::tuple<std::string, std::string, std::string>> owned_lines_;
  bool init_failed_ = false;
  std::pair<std::string, std::string> init_error_;
};

// A side just made, or (`side` null) why it could not be.
struct MadeSide {
  std::unique_ptr<Side> side;
  function_service::Status status;
};

std::string request_id_for(int number);
// --trace-id, or a fresh Root=1-<epoch seconds>-<96 random bits>;Sampled=0.
std::string trace_id_for(const Options& options);

}  // namespace local_invoke
