/*
 * Answers a context's questions by walking from it through its parents. The earliest deadline on
 * the chain wins, and one cancelled ancestor is enough to end its descendants. Nothing is cached,
 * so each call walks the chain again.
 */
#include "function_service/context.h"

#include "core/context_access.h"

namespace function_service {

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->deadline_ && (!earliest || *c->deadline_ < *earliest)) earliest = c->deadline_;
  }
  return earliest;
}

Context::Clock::duration Context::remaining_time() const {
  const auto d = deadline();
  // No deadline on the chain: the largest duration stands for "unlimited", so adding it to an
  // instant can overflow.
  if (!d) return Clock::duration::max();
  const Clock::time_point now = Clock::now();
  return *d > now ? *d - now : Clock::duration::zero();
}

bool Context::done() const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->cancelled_.load(std::memory_order_acquire)) return true;
  }
  auto d = deadline();
  return d && Clock::now() >= *d;
}

const FunctionContext* Context::function_context() const {
  const detail::InvocationSlots* slots = ContextAccess::slots(*this);
  return slots != nullptr ? slots->function_context : nullptr;
}

std::string_view Context::value(std::string_view key) const {
  const detail::InvocationSlots* slots = ContextAccess::slots(*this);
  // An empty slot key means nothing is attached, so it matches no lookup, not even one for an
  // empty key.
  if (slots == nullptr || slots->key.empty() || slots->key != key) return {};
  return slots->value;
}

}  // namespace function_service
