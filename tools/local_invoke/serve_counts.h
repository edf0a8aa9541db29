// What the serve mode's summary counts, added to from the endpoint's and the instances'
// threads. Thread-safe.
#pragma once

#include <mutex>

#include "tools/local_invoke/report.h"

namespace local_invoke {

struct Counts {
  int results = 0, errors = 0, timeouts = 0, lost = 0, cut_short = 0, events = 0, refused = 0,
      rejected = 0;
  int init_failed = 0;  // among the errors and the lost: the function's start failed
  int not_run = 0;      // callers answered 503 at the stop before their invocation ran
  int dropped = 0;      // Event calls accepted and never run, the stop having come first
};

class ServeCounts {
 public:
  void finished(Finished::Kind kind, bool event, bool init_failed) {
    std::lock_guard<std::mutex> lock(mu_);
    if (event) ++counts_.events;
    if (init_failed) ++counts_.init_failed;
    switch (kind) {
      case Finished::Kind::kResult:
        ++counts_.results;
        break;
      case Finished::Kind::kError:
        ++counts_.errors;
        break;
      case Finished::Kind::kTimeout:
        ++counts_.timeouts;
        break;
      case Finished::Kind::kLost:
        ++counts_.lost;
        break;
      case Finished::Kind::kCutShort:
        ++counts_.cut_short;
        break;
    }
  }
  // Every error reply is rejected; a 429 is refused as well.
  void rejected() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.rejected;
  }
  void not_run(bool event) {
    std::lock_guard<std::mutex> lock(mu_);
    ++(event ? counts_.dropped : counts_.not_run);
  }
  void refused() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.refused;
  }
  Counts get() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  Counts counts_;
};

}  // namespace local_invoke
