// A shutdown hook: the service sends SIGTERM before it ends a function that is idle (when
// extensions are registered) and waits only a short while (500 ms with internal extensions,
// 2 s with external ones), so that the function can flush and close what it holds.
//
//   function_service::on_shutdown([] { metrics.flush(); });
//
// The first call installs a SIGTERM handler; on the signal the hooks run once, on a thread of
// the runtime's own (not in the signal handler, so they may lock, allocate and log), the latest
// registered first, and then the process exits with status 0. A hook that throws is logged and
// the others still run. Without a hook SIGTERM keeps its default action. Safe from any thread.
#pragma once

#include <functional>

namespace function_service {

void on_shutdown(std::function<void()> hook);

}  // namespace function_service
