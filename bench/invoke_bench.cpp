// Cost of one invocation inside the runtime (no transport), and of the JSON text writer.
#include <benchmark/benchmark.h>

#include <string>

#include "core/invocation.h"
#include "core/json_writer.h"
#include "function_service/context.h"
#include "runtime_api/error_document.h"

namespace {

using namespace function_service;

InvocationRequest sample_request() {
  InvocationRequest r;
  r.payload = R"({"key":"value"})";
  r.request_id = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  r.x_amzn_trace_id = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1";
  r.deadline = {4102444800, 0};
  r.invoked_function_arn = "arn:aws:lambda:us-east-2:123456789012:function:custom-runtime";
  return r;
}

void BM_InvokeNoResult(benchmark::State& state) {
  static const Context base;
  Handler handler = make_handler([] {});
  InvocationRequest request = sample_request();
  for (auto _ : state) {
    InvocationResponse response = invoke(base, handler, request);
    benchmark::DoNotOptimize(response.payload.data());
  }
}
BENCHMARK(BM_InvokeNoResult);
// Overlapping invocations, as over the RPC transport: each sets the trace variable in turn.
BENCHMARK(BM_InvokeNoResult)->Threads(8)->UseRealTime();

void BM_InvokeWithClientContext(benchmark::State& state) {
  static const Context base;
  Handler handler = make_handler([] {});
  InvocationRequest request = sample_request();
  request.client_context =
      R"({"Client":{"installation_id":"i","app_title":"t","app_version_code":"1",)"
      R"("app_package_name":"p"},"env":{"a":"b"},"custom":{"c":"d"}})";
  for (auto _ : state) {
    InvocationResponse response = invoke(base, handler, request);
    benchmark::DoNotOptimize(response.payload.data());
  }
}
BENCHMARK(BM_InvokeWithClientContext);

void BM_JsonStringAscii(benchmark::State& state) {
  std::string text(4096, 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonStringAscii);

void BM_JsonStringMixed(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "<tag> & \"quoted\"\n caf\xc3\xa9 \xe2\x80\xa8 \xff ";
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonStringMixed);

void BM_FunctionErrorJson(benchmark::State& state) {
  FunctionError error{"something failed: <details>", "RuntimeError", {}, false};
  for (int i = 0; i < 8; ++i) error.stack_trace.push_back({"/var/task/bootstrap", i, "0x401000"});
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_function_error_json(error, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FunctionErrorJson);

}  // namespace

BENCHMARK_MAIN();
