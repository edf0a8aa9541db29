// --serve: the function kept warm behind a local Invoke API endpoint (see serve.cpp).
#pragma once

#include "tools/local_invoke/options.h"
#include "tools/local_invoke/report.h"

namespace local_invoke {

// Serves until SIGINT, SIGTERM or SIGHUP; returns the exit status (2 when the endpoint or the
// function's first start fails).
int serve(const Options& options, Report& report);

}  // namespace local_invoke
