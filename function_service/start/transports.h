// The transport table: which environment variable starts which transport, in order of
// precedence. Fixed before main runs; start() walks it.
#pragma once

#include <span>
#include <string_view>

#include "base/status.h"
#include "core/invocation.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// A transport runs until it stops and returns the error that stopped it.
using TransportStart = Status (*)(const Context& base, std::string_view value,
                                  const Handler& handler);

// Tells the service, where the transport can, that the function's set-up failed.
using InitErrorReport = Status (*)(std::string_view value, const FunctionError& error);

struct TransportRow {
  const char* variable;
  TransportStart start;
  InitErrorReport report_init_error;  // null: the transport has no way to say it
};

std::span<const TransportRow> transports();

}  // namespace function_service
