// What a throw and its catch cost in a program linked with the runtime: outside a handler, where
// no throw site is recorded, and inside one (a RecordThrowSites scope, as invoke opens), where
// every throw walks its stack.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "core/stack_trace.h"

namespace {

__attribute__((noinline)) void throw_and_catch() {
  try {
    throw std::runtime_error("x");
  } catch (const std::exception& e) {
    benchmark::DoNotOptimize(e.what());
  }
}

void BM_ThrowOutsideHandler(benchmark::State& state) {
  for (auto _ : state) throw_and_catch();
}
BENCHMARK(BM_ThrowOutsideHandler);

void BM_ThrowInsideHandler(benchmark::State& state) {
  function_service::RecordThrowSites scope;
  for (auto _ : state) throw_and_catch();
}
BENCHMARK(BM_ThrowInsideHandler);

}  // namespace

BENCHMARK_MAIN();
