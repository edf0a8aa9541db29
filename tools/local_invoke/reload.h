// The serve mode follows rebuilds. The instances run a private copy of the function's
// executable, so a build may replace the file at any time; once the file has changed and
// settled, a copy of the new one is started in a trial instance of its own. If it gets as far
// as asking for an invocation it becomes what the instances run from their next start, and the
// serve mode restarts its idle ones; if not, it is reported and the instances keep the build
// they have. With --watch and --build a change to a source under the watched paths runs the
// build command first. One line of the tool's own per reload.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/report.h"

namespace local_invoke {

class Reloader {
 public:
  struct Program {
    std::string path;  // the copy to start
    int generation = 0;
  };

  // `stopping` ends the watch, a build under way and a trial start.
  Reloader(const Options& options, Report& report, const std::atomic<bool>& stopping);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Copies the executable as it is now: generation 1. REQUIRES: called once, before run().
  function_service::Status start();
  // The program the instances should run from their next start. Thread-safe.
  Program current() const;
  // Watches until `stopping`; `accepted` runs after a new build became current.
  void run(const std::function<void()>& accepted);
  // Ends run()'s wait early (the tool is stopping).
  void wake();
  // Removes the copies. REQUIRES: no instance starts again, run() has returned.
  void remove_copies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace local_invoke
