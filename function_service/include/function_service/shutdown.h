// A shutdown hook: the service sends SIGTERM before it ends a function that is idle (when
// extensions are registered) and waits only a short while (500 ms with internal extensions,
// 2 s with external ones), so that the function can flush and close what it holds.
//
//   function_service::on_shutdown([] { metrics.flush(); });
//
// On SIGTERM the function takes no more invocations and waits for the running ones to be
// reported (each up to its deadline, all within 5 s of the signal). Then the hooks run once, on a
// thread of the runtime's own (not in the signal handler, so they may lock, allocate and log),
// the latest registered first, all together within 1.5 s; a hook that throws is logged and the
// others still run, one still running then is logged and left. Then the process exits with status
// 0, or 1 when an invocation was cut short (each logged). Without a hook SIGTERM keeps its default
// action once the running invocations are reported. Safe from any thread.
#pragma once

#include <functional>

namespace function_service {

void on_shutdown(std::function<void()> hook);

}  // namespace function_service
