// The invocations a Runtime API side has with its current child: handed and not yet polled
// for, under way in the function, and (with several under way at once) outcomes not yet taken;
// and the bound on polls. Not thread-safe: the side's mutex guards it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/local_invoke/side.h"
#include "tools/local_invoke/stream_shown.h"

namespace local_invoke {

class InvocationTable {
 public:
  struct InFlight {
    Steady::time_point since;  // when the function took it
    std::shared_ptr<PieceSink> pieces;
    StreamShown stream;  // its streamed response, as read so far
  };

  // `allowed_polls`: the invocations the function may have under way at once, polls included.
  // `concurrent`: outcomes are kept by request ID; else one is handed at a time.
  InvocationTable(int allowed_polls, bool concurrent)
      : allowed_polls_(allowed_polls), concurrent_(concurrent) {}

  bool concurrent() const { return concurrent_; }
  // The function has a poll waiting for what is handed next.
  bool ready() const;
  void hand(const Invocation& invocation);
  bool has_pending() const { return !pending_.empty(); }
  // A new child: nothing of the last one's is left.
  void clear();

  // Why a poll is refused, or empty: polls beyond the concurrency the function was told,
  // counting the invocations it holds, are not its own.
  std::string poll_refusal() const;
  void poll_waits() { ++waiting_polls_; }
  // The waiting poll takes the first invocation handed. REQUIRES: has_pending().
  Invocation poll_takes();
  // The reply to that poll never reached the function: it is still to be handed out, unless
  // it was given up meanwhile. True when it is.
  bool not_taken(const Invocation& invocation);

  // Null when `request_id` is not under way.
  InFlight* find(const std::string& request_id);
  // Its outcome is in: it is no longer under way.
  void end(const std::string& request_id) { in_flight_.erase(request_id); }
  // Kept until taken (concurrent only).
  void keep_outcome(const std::string& request_id, Outcome outcome) {
    outcomes_[request_id] = std::move(outcome);
  }
  std::optional<Outcome> take_outcome(const std::string& request_id);
  // The tool gave up on it: whatever is left of it goes.
  void give_up(const std::string& request_id);

 private:
  const int allowed_polls_;
  const bool concurrent_;
  int waiting_polls_ = 0;
  std::deque<Invocation> pending_;             // handed, not yet polled for
  std::map<std::string, InFlight> in_flight_;  // by request ID
  std::map<std::string, Outcome> outcomes_;
};

}  // namespace local_invoke
