// Context: deadline, cancellation and the invocation's function context for one unit of work.
// The base context (a default-constructed Context) is never cancelled and has no deadline or
// values. An invocation context is derived from it for one invocation and cancelled when the
// invocation ends. Contexts are not copied; derived ones point at their parent, which must
// outlive them. Cancellation and done() may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace function_service {

namespace detail {
// What the runtime attaches to an invocation's context; its own business (core/context_access.h).
struct InvocationSlots;
}  // namespace detail

// What the mobile caller's SDK said about the calling application.
struct ClientApplication {
  std::string installation_id;
  std::string app_title;
  std::string app_version_code;
  std::string app_package_name;
};

struct ClientContext {
  ClientApplication client;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> custom;
};

struct CognitoIdentity {
  std::string_view identity_id;
  std::string_view identity_pool_id;
};

// What the service says about the invocation; the views point into the invocation's request and
// are valid for the duration of the handler call.
struct FunctionContext {
  std::string_view request_id;
  std::string_view invoked_function_arn;
  CognitoIdentity identity;
  ClientContext client_context;
};

class Context {
 public:
  using Clock = std::chrono::system_clock;

  Context() = default;  // the base context
  Context(const Context& parent, Clock::time_point deadline)
      : parent_(&parent), deadline_(deadline) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left until deadline(): zero once it has passed, Clock::duration::max() without one.
  Clock::duration remaining_time() const;
  // True once this context or an ancestor was cancelled or its deadline has passed.
  bool done() const;
  void cancel() { cancelled_.store(true, std::memory_order_release); }

  // The invocation's function context, or null outside an invocation.
  const FunctionContext* function_context() const;
  // An attached text by key ("x-amzn-trace-id"), or empty when none is attached.
  std::string_view value(std::string_view key) const;

 private:
  // The runtime attaches the invocation's slots before the handler runs, never concurrently
  // with reads.
  friend class ContextAccess;

  const Context* parent_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  const detail::InvocationSlots* slots_ = nullptr;
};

}  // namespace function_service
