// Many invocations at once over the Runtime API (Lambda Managed Instances): N workers, each an
// ApiTransport of its own, with its own kept connection, on its own thread, polling, running
// and reporting one invocation at a time. A worker whose exchange got no reply polls again on a
// new connection, once; a second such failure in a row, or any other failure that would stop
// the single loop, stops them all: no worker polls again, invocations already running finish
// and are reported, and run() returns the first failure.
#pragma once

#include <memory>
#include <string_view>

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

class ApiWorkers {
 public:
  // REQUIRES: `count` >= 1; `base` and `handler` live as long as the process, for a worker
  // waiting in a poll is not joined.
  ApiWorkers(const Context& base, std::string_view address, const Handler& handler, int count);
  ~ApiWorkers();
  ApiWorkers(const ApiWorkers&) = delete;
  ApiWorkers& operator=(const ApiWorkers&) = delete;

  // Starts the workers and returns once they are stopped and no invocation runs, with what
  // stopped them. Workers still waiting in a poll are left to the process's end.
  Status run();

  // Stops the workers as a failure would, with `why` (ok for an orderly stop). Only the first
  // call counts. Safe from any thread, before or during run().
  void stop(Status why);

  struct Shared;  // what the group and its threads share; workers.cpp's own

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace function_service
