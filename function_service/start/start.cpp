#include "function_service/start.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/function_info_env.h"
#include "core/std_streams.h"
#include "function_service/log.h"
#include "rpc/transport.h"
#include "runtime_api/transport.h"
#include "start/transports.h"

namespace function_service {
namespace {

constexpr TransportRow kTransports[] = {
    {"_LAMBDA_SERVER_PORT", start_rpc_transport},
    {"AWS_LAMBDA_RUNTIME_API", start_api_transport},
};

}  // namespace

std::span<const TransportRow> transports() {
  return kTransports;
}

void start(const Context& base, const Handler& handler) {
  hold_standard_streams();
  ignore_sigpipe();
  tzset();  // load the zone once, before any thread may set the environment
  load_function_info();
  std::string names;
  for (const TransportRow& row : transports()) {
    const char* value = getenv(row.variable);
    if (value != nullptr && *value != '\0') {
      Status stopped = row.start(base, value, handler);
      fatal(stopped.message());
    }
    if (!names.empty()) names += ' ';
    names += row.variable;
  }
  fatal("expected AWS Lambda environment variables [" + names + "] are not defined");
}

}  // namespace function_service

namespace function_service {

void start(const Handler& handler) {
  static const Context base;
  start(base, handler);
}

}  // namespace function_service
