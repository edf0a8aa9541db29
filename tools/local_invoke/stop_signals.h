// The tool's stop: the first SIGINT, SIGTERM or SIGHUP sets it. The signals are taken by one
// watcher thread instead of a handler, so that stopping runs ordinary code: it sets the flag and
// calls whoever asked to be woken.
#pragma once

#include <atomic>
#include <functional>

namespace local_invoke {

// Blocks the three signals in the calling thread, and so in every thread it starts later (call it
// before any other), and starts the watcher.
void watch_stop_signals();

const std::atomic<bool>& stopping();
int stop_signal();  // the signal that stopped the tool, 0 while none has
// `wake` is called once the stop comes (at once if it has come).
void on_stop(std::function<void()> wake);

}  // namespace local_invoke
