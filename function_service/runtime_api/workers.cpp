/*
 * Runs a group of detached threads, each looping over an ApiTransport of its own, and waits until
 * the group has stopped and drained. The threads and the group share one mutex-guarded record of
 * whether to stop, why, and how many admitted invocations are still unreported. A worker enters
 * that count through the gate its cycle calls and leaves it after the cycle returns. The first
 * stop fixes the result that run() hands back.
 */
#include "runtime_api/workers.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/invocation.h"
#include "core/log_format.h"
#include "runtime_api/transport.h"

namespace function_service {

struct ApiWorkers::Shared {
  Shared(const Context& b, std::string_view a, const Handler& h, int n)
      : base(b), address(a), handler(h), count(n) {}

  // True when the worker may run the invocation it was handed.
  bool admit() {
    // The flag is tested and the count raised under one lock, so once stopping is set busy can
    // only fall.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return false;
    ++busy;
    return true;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu);
    --busy;
    if (stopping && busy == 0) cv.notify_all();
  }
  void stop(Status s) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    stopping = true;
    why = std::move(s);
    cv.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  const Context& base;
  const std::string address;
  const Handler& handler;
  const int count;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int busy = 0;  // invocations admitted and not yet reported
  Status why;
};

namespace {

class Worker final : public InvocationGate {
 public:
  Worker(std::shared_ptr<ApiWorkers::Shared> shared, std::unique_ptr<ApiTransport> transport)
      : shared_(std::move(shared)), transport_(std::move(transport)) {}

  bool admit() noexcept override {
    admitted_ = shared_->admit();
    return admitted_;
  }
  void ending(const Status& why) noexcept override { shared_->stop(why); }

  void run() {
    bool lost_before = false;  // the last cycle lost its connection
    while (!shared_->stopped()) {
      // Cleared first, since a cycle can fail before the gate is asked, and done() would then take
      // away a count never added.
      admitted_ = false;
      Status s = transport_->cycle(this);
      if (s.ok()) {
        // Only a success clears the flag: lost, ok, lost keeps polling, while lost, lost stops the
        // group.
        lost_before = false;
      } else if (transport_->connection_lost() && !lost_before) {
        lost_before = true;
        log_runtime_line(LogLevel::kWarn, s.message() + "; polling again on a new connection");
      } else {
        shared_->stop(std::move(s));
      }
      // Comes after stop(), so a failing worker still counts as busy until its reason is recorded.
      if (admitted_) shared_->done();
    }
  }

 private:
  std::shared_ptr<ApiWorkers::Shared> shared_;
  std::unique_ptr<ApiTransport> transport_;
  bool admitted_ = false;
};

}  // namespace

ApiWorkers::ApiWorkers(const Context& base, std::string_view address, const Handler& handler,
                       int count)
    : shared_(std::make_shared<Shared>(base, address, handler, count)) {}

ApiWorkers::~ApiWorkers() = default;

void ApiWorkers::stop(Status why) {
  shared_->stop(std::move(why));
}

Status ApiWorkers::run() {
  int started = 0;
  Status failure;
  for (int i = 0; i < shared_->count; ++i) {
    try {
      auto worker = std::make_shared<Worker>(
          shared_, std::make_unique<ApiTransport>(shared_->base, shared_->address, shared_->handler,
                                                  TraceVariable::kLeave));
      // The thread's copy of the pointer keeps the worker, and through it the shared state, alive
      // after this object is gone.
      std::thread([worker] { worker->run(); }).detach();
      ++started;
    } catch (const std::bad_alloc&) {
      failure = Status::error(StatusCode::kExhausted, "out of memory");
    } catch (const std::system_error& e) {
      failure = Status::error(StatusCode::kExhausted, e.what());
    }
    if (!failure.ok()) break;
  }
  if (started == 0)
    return Status::error(failure.code(), "failed to start a worker: " + failure.message());
  if (!failure.ok()) {
    log_runtime_line(LogLevel::kWarn, "started " + std::to_string(started) + " of " +
                                          std::to_string(shared_->count) +
                                          " workers: " + failure.message());
  }
  std::unique_lock<std::mutex> lock(shared_->mu);
  // A stop() made before this wait is not missed, as the predicate is tested before blocking.
  shared_->cv.wait(lock, [&] { return shared_->stopping && shared_->busy == 0; });
  return shared_->why;
}

}  // namespace function_service
