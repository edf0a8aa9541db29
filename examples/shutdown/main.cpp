// An example function with a shutdown hook: it counts its invocations (each answers with the
// count so far) and, when the service stops it with SIGTERM, logs how many it handled before
// the process exits with status 0.
#include <atomic>
#include <cstdint>
#include <string>

#include "function_service/log.h"
#include "function_service/shutdown.h"
#include "function_service/start.h"

namespace {

std::atomic<std::int64_t> handled{0};

std::int64_t handle() {
  return ++handled;
}

}  // namespace

int main() {
  function_service::on_shutdown([] {
    function_service::log_line("shutting down after " + std::to_string(handled.load()) +
                               " invocations");
  });
  function_service::start(handle);
}
