/*
 * Moves each invocation from the queue of those handed, through the table of those under way, and
 * out again when it ends or is given up. poll_takes() uses up one waiting poll and the oldest
 * queued invocation together; not_taken() puts the invocation back when the reply fails, but not
 * the poll, whose connection is lost.
 */
#include "tools/local_invoke/runtime_api_invocations.h"

#include <utility>

namespace local_invoke {

bool InvocationTable::ready() const {
  // Two waiting polls and one queued invocation leave a poll free (2 > 1); two and two do not.
  if (concurrent_) return waiting_polls_ > static_cast<int>(pending_.size());
  return waiting_polls_ > 0 && pending_.empty() && in_flight_.empty();
}

void InvocationTable::hand(const Invocation& invocation) {
  pending_.push_back(invocation);
  // One at a time: a late post for the earlier invocation no longer finds it.
  if (!concurrent_) in_flight_.clear();
}

void InvocationTable::clear() {
  waiting_polls_ = 0;
  pending_.clear();
  in_flight_.clear();
  outcomes_.clear();
}

std::string InvocationTable::poll_refusal() const {
  // With 2 allowed, one poll waiting and one invocation under way make 2, so the next poll is
  // refused.
  if (waiting_polls_ + static_cast<int>(in_flight_.size()) < allowed_polls_) return "";
  return "a poll beyond the " + std::to_string(allowed_polls_) +
         " invocations the function may have under way";
}

Invocation InvocationTable::poll_takes() {
  --waiting_polls_;
  Invocation taken = std::move(pending_.front());
  pending_.pop_front();
  in_flight_[taken.request_id] = InFlight{Steady::now(), taken.pieces, StreamShown()};
  return taken;
}

bool InvocationTable::not_taken(const Invocation& invocation) {
  if (in_flight_.erase(invocation.request_id) == 0) return false;
  // At the front, so that it still goes out before those handed later.
  pending_.push_front(invocation);
  return true;
}

InvocationTable::InFlight* InvocationTable::find(const std::string& request_id) {
  auto it = in_flight_.find(request_id);
  return it == in_flight_.end() ? nullptr : &it->second;
}

std::optional<Outcome> InvocationTable::take_outcome(const std::string& request_id) {
  auto it = outcomes_.find(request_id);
  if (it == outcomes_.end()) return std::nullopt;
  Outcome outcome = std::move(it->second);
  outcomes_.erase(it);
  return outcome;
}

void InvocationTable::give_up(const std::string& request_id) {
  in_flight_.erase(request_id);
  outcomes_.erase(request_id);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->request_id == request_id) {
      pending_.erase(it);
      break;
    }
  }
}

}  // namespace local_invoke
