// A function for Lambda Managed Instances, where one process runs many invocations at once
// (AWS_LAMBDA_MAX_CONCURRENCY workers, each on a thread of its own). The handler is shared by
// all of them: what it keeps between invocations is atomic, or set once before the first.
//
// Event: {"item": "tea", "work_ms": 20}. It waits work_ms (at most 1000, and never past the
// invocation's deadline), as a call to another service would, and answers with the item, its
// request ID and trace header, how many invocations were running when it began and how many
// workers the process runs. An event without an item is an InvalidEvent error.
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "function_service/function_info.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"

using namespace function_service;

std::atomic<int> running{0};  // shared by every worker: atomic

Result handle(const Context& ctx, const boost::json::value& event) {
  const boost::json::object* order = event.if_object();
  if (order == nullptr || !order->contains("item")) {
    return HandlerError{"the event names no item", "InvalidEvent"};
  }
  // Each invocation's own trace header: _X_AMZN_TRACE_ID is not set when invocations overlap.
  const std::string_view trace = ctx.value("x-amzn-trace-id");
  const int at_start = running.fetch_add(1) + 1;

  std::chrono::milliseconds work{0};
  if (const boost::json::value* ms = order->if_contains("work_ms"); ms && ms->is_int64()) {
    work = std::chrono::milliseconds(std::clamp<std::int64_t>(ms->as_int64(), 0, 1000));
  }
  log(LogLevel::kDebug, "working for " + std::to_string(work.count()) + " ms");
  std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(work, ctx.remaining_time()));
  running.fetch_sub(1);

  return boost::json::value{{"item", order->at("item")},
                            {"requestId", ctx.function_context()->request_id},
                            {"traceId", trace},
                            {"runningAtStart", at_start},
                            {"workers", function_info().max_concurrency}};
}

int main() {
  start(handle);  // never returns
}
