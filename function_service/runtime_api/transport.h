// The Runtime API transport: polls for invocations over HTTP, runs them, posts the outcome.
// One invocation at a time, on the caller's thread, unless the service asks for more. A failure of
// any step, memory running out included, ends the loop with that step's message; nothing throws out
// of here.
#pragma once

#include <memory>
#include <string_view>

#include "base/status.h"
#include "core/invocation.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// `address` is the host and port of the Runtime API (AWS_LAMBDA_RUNTIME_API). Returns only
// with the error that stopped the loop. With function_info().max_concurrency above 1 it runs
// that many workers instead (workers.h).
Status start_api_transport(const Context& base, std::string_view address, const Handler& handler);

// Told by a cycle that its poll brought an invocation, before it runs; false leaves the
// invocation unrun and ends the cycle at once (the workers are stopping).
class InvocationGate {
 public:
  virtual bool admit() noexcept = 0;
  // The handler ended abnormally: the process is to end once this cycle has reported, so no
  // other invocation should start meanwhile. Called before the report.
  virtual void ending(const Status& why) noexcept = 0;

 protected:
  ~InvocationGate() = default;
};

// The transport's client and buffers, driven one cycle at a time: start_api_transport runs
// cycles until one fails; a benchmark may run them one by one. Each has connections of its
// own, so several may run at once on their own threads. `base` and `handler` must outlive it.
// Making one can throw std::bad_alloc; its cycles never throw.
class ApiTransport {
 public:
  ApiTransport(const Context& base, std::string_view address, const Handler& handler,
               TraceVariable trace_variable = TraceVariable::kPublish);
  ~ApiTransport();
  ApiTransport(const ApiTransport&) = delete;
  ApiTransport& operator=(const ApiTransport&) = delete;

  // One invocation: poll, convert, invoke, report. An error stops the loop; its message is the
  // process's last log line.
  Status cycle(InvocationGate* gate = nullptr) noexcept;

  // Whether the last failed cycle failed because an exchange got no reply at all: its
  // connection is gone, and the next cycle dials a new one.
  bool connection_lost() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace function_service
