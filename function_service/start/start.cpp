/*
 * Walks a fixed table of environment variables and hands the process to the first transport whose
 * variable is set and not empty. The start overloads all end in start_with, which prepares the
 * process, runs the optional set-up step and then the transport. Nothing returns to the caller: a
 * stopped transport, a failed set-up and a missing variable each end in a fatal call.
 */
#include "function_service/start.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/one_line.h"
#include "core/function_info_env.h"
#include "core/init_step.h"
#include "core/log_format.h"
#include "core/shutdown.h"
#include "core/std_streams.h"
#include "function_service/log.h"
#include "rpc/transport.h"
#include "runtime_api/init_error.h"
#include "runtime_api/transport.h"
#include "start/transports.h"

namespace function_service {
namespace {

// Order decides: with both variables set, the RPC transport runs and the second row is never
// looked at.
constexpr TransportRow kTransports[] = {
    {"_LAMBDA_SERVER_PORT", start_rpc_transport, nullptr},
    {"AWS_LAMBDA_RUNTIME_API", start_api_transport, report_api_init_error},
};

}  // namespace

std::span<const TransportRow> transports() {
  return kTransports;
}

namespace {

// Runs the set-up of a function that has one; its failure ends the process.
void run_init(const TransportRow& row, const char* value, const InitStep* init) {
  if (init == nullptr) return;
  std::unique_ptr<FunctionError> failure = run_init_step(*init);
  if (failure == nullptr) return;
  if (row.report_init_error != nullptr) {
    // A report that fails is only logged, so the process still ends with the set-up's own error.
    Status reported = row.report_init_error(value, *failure);
    if (!reported.ok()) log_line(one_line(reported.message()));
  }
  fatal_with_error(init_failure_message(*failure), failure.get());
}

[[noreturn]] void start_with(const Context& base, const InitStep* init, const Handler& handler) {
  // This comes first because a descriptor opened while 0, 1 or 2 is closed would take that number
  // and receive the output meant for the stream.
  hold_standard_streams();
  ignore_sigpipe();
  tzset();  // load the zone once, before any thread may set the environment
  load_log_settings();
  load_function_info();
  // Without it SIGTERM would cut short what runs; the function still starts.
  if (Status s = install_shutdown(false); !s.ok())
    log_line("shutdown not installed: " + s.message());
  std::string names;
  for (const TransportRow& row : transports()) {
    const char* value = getenv(row.variable);
    if (value != nullptr && *value != '\0') {
      // Set-up waits until a row is chosen because its failure is reported through that row; with
      // no variable set it never runs.
      run_init(row, value, init);
      // Returns only once the transport has stopped, so even this status is fatal and later rows
      // are not tried.
      Status stopped = row.start(base, value, handler);
      fatal(stopped.message());
    }
    if (!names.empty()) names += ' ';
    names += row.variable;
  }
  fatal("expected AWS Lambda environment variables [" + names + "] are not defined");
}

}  // namespace

void start(const Context& base, const Handler& handler) {
  start_with(base, nullptr, handler);
}

void start(const Context& base, const InitStep& init, const Handler& handler) {
  start_with(base, &init, handler);
}

void start(const InitStep& init, const Handler& handler) {
  static const Context base;
  start_with(base, &init, handler);
}

}  // namespace function_service

namespace function_service {

void start(const Handler& handler) {
  static const Context base;
  start(base, handler);
}

}  // namespace function_service
