// Start-up: picks the transport from the environment and runs it; never returns.
// The transport table, in order: _LAMBDA_SERVER_PORT starts the RPC transport,
// AWS_LAMBDA_RUNTIME_API the Runtime API transport. The first non-empty variable wins; with
// none set the process ends with a log line naming both.
#pragma once

#include <span>
#include <string_view>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/status.h"

namespace function_service {

// A transport runs until it stops and returns the error that stopped it.
using TransportStart = Status (*)(const Context& base, std::string_view value,
                                  const Handler& handler);

struct TransportRow {
  const char* variable;
  TransportStart start;
};

// The fixed transport table.
std::span<const TransportRow> transports();

[[noreturn]] void start(const Context& base, const Handler& handler);

}  // namespace function_service
