// The side the options ask for: the legacy RPC caller with --rpc, else the Runtime API. A
// Runtime API side must never be destroyed (runtime_api_side.h).
#pragma once

#include "tools/local_invoke/side.h"

namespace local_invoke {

MadeSide make_side(const Options& options, Waker& waker);

}  // namespace local_invoke
