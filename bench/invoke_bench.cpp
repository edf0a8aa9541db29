// Cost of one invocation inside the runtime (no transport), of the JSON text writer and of log
// calls, written and filtered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/invocation.h"
#include "core/json_writer.h"
#include "core/log_format.h"
#include "function_service/context.h"
#include "function_service/log.h"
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

// Argument 1: the request carries a client context, which invoke decodes.
void BM_Invoke(benchmark::State& state) {
  static const Context base;
  Handler handler = make_handler([] {});
  InvocationRequest request = sample_request();
  if (state.range(0) != 0) {
    request.client_context =
        R"({"Client":{"installation_id":"i","app_title":"t","app_version_code":"1",)"
        R"("app_package_name":"p"},"env":{"a":"b"},"custom":{"c":"d"}})";
  }
  for (auto _ : state) {
    InvocationResponse response = invoke(base, handler, request);
    benchmark::DoNotOptimize(response.payload.data());
  }
}
BENCHMARK(BM_Invoke)->ArgName("client_context")->Arg(0)->Arg(1);
// Overlapping invocations, as over the RPC transport: each sets the trace variable in turn.
BENCHMARK(BM_Invoke)->ArgName("client_context")->Arg(0)->Threads(8)->UseRealTime();

// Argument 0: 4 KiB of plain ASCII; 1: 4 KiB of text that needs escaping, with non-ASCII and
// invalid bytes.
void BM_JsonString(benchmark::State& state) {
  std::string text;
  if (state.range(0) == 0) {
    text.assign(4096, 'a');
  } else {
    while (text.size() < 4096) text += "<tag> & \"quoted\"\n caf\xc3\xa9 \xe2\x80\xa8 \xff ";
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonString)->ArgName("mixed")->Arg(0)->Arg(1);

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

// Log calls with standard error on /dev/null. Argument 0: a DEBUG call that the level (INFO, in
// JSON) filters out, which formats nothing; 1: an INFO line in TEXT; 2: an INFO line in JSON,
// inside an invocation (with its request ID).
void BM_Log(benchmark::State& state) {
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  const LogFormat format = state.range(0) == 1 ? LogFormat::kText : LogFormat::kJson;
  set_log_settings({format, LogLevel::kInfo});
  const LogLevel level = state.range(0) == 0 ? LogLevel::kDebug : LogLevel::kInfo;
  {
    RequestIdScope id("8476a536-e9f4-11e8-9739-2dfe598c3fcd");
    for (auto _ : state) log(level, "order 42 accepted");
  }
  set_log_settings({});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
}
BENCHMARK(BM_Log)->ArgName("written")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
