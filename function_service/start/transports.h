// The transport table: which environment variable starts which transport, in order of
// precedence. Fixed before main runs; start() walks it.
#pragma once

#include <span>
#include <string_view>

#include "base/status.h"
#include "function_service/context.h"
#include "function_service/handler.h"

namespace function_service {

// A transport runs until it stops and returns the error that stopped it.
using TransportStart = Status (*)(const Context& base, std::string_view value,
                                  const Handler& handler);

struct TransportRow {
  const char* variable;
  TransportStart start;
};

std::span<const TransportRow> transports();

}  // namespace function_service
