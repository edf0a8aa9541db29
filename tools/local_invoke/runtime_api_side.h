// The Runtime API as the function sees it, on a loopback port: GET .../invocation/next waits
// until the session hands an invocation; posts to .../<id>/response and .../<id>/error bring
// the outcome back and get 202. Each child's connections belong to that child: once it has
// ended, their waiting polls are let go unanswered.
#pragma once

#include "tools/local_invoke/side.h"

namespace local_invoke {

// Listens on 127.0.0.1 (any free port) and serves on threads of its own; fails when it cannot
// listen. The side must never be destroyed: its threads hold it, and may still wait on a dead
// function's connections when the tool exits.
MadeSide make_runtime_api_side(const Options& options, Waker& waker);

}  // namespace local_invoke
