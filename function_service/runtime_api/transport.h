// The Runtime API transport: polls for invocations over HTTP, runs them, posts the outcome.
// One invocation at a time, on the caller's thread. A failure of any step, memory running out
// included, ends the loop with that step's message; nothing throws out of here.
#pragma once

#include <memory>
#include <string_view>

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// `address` is the host and port of the Runtime API (AWS_LAMBDA_RUNTIME_API). Returns only
// with the error that stopped the loop.
Status start_api_transport(const Context& base, std::string_view address, const Handler& handler);

// The transport's client and buffers, driven one cycle at a time: start_api_transport runs
// cycles until one fails; a benchmark may run them one by one. `base` and `handler` must
// outlive it. Making one can throw std::bad_alloc; its cycles never throw.
class ApiTransport {
 public:
  ApiTransport(const Context& base, std::string_view address, const Handler& handler);
  ~ApiTransport();
  ApiTransport(const ApiTransport&) = delete;
  ApiTransport& operator=(const ApiTransport&) = delete;

  // One invocation: poll, convert, invoke, report. An error stops the loop; its message is the
  // process's last log line.
  Status cycle() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace function_service
