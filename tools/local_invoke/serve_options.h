// The options of --serve: where the endpoint listens, its instances, queue and connections, and
// the rebuild on a change. Each value is checked as it is read; check_serve_options refuses
// them without --serve, and a run's events with it, once the whole command line is in.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "tools/local_invoke/options.h"

namespace local_invoke {

// Applies the serve option `name` (its long form) with `value` (empty for a flag).
function_service::Status apply_serve_option(std::string_view name, const std::string& value,
                                            Options* options);

// The endpoint's own settings, which mean nothing without --serve.
bool is_serve_only_option(std::string_view name);

// `events_given`: an option naming events was given; `serve_only_given`: one of the endpoint's.
function_service::Status check_serve_options(const Options& options, bool events_given,
                                             bool serve_only_given);

}  // namespace local_invoke
