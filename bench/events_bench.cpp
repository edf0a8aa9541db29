// Decoding events into the event types, against parsing them into boost::json::value alone
// (what a handler taking JSON costs): the documented HTTP API 2.0 request and an SQS batch of
// 10 messages of 256 KB. The "allocs" counter is the heap allocations of one decode after the
// parse.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "function_service/events/http.h"
#include "function_service/events/sqs.h"
#include "tests/support/allocations.h"
#include "tools/event_templates/event_templates.h"

namespace {

using namespace function_service;

std::string http_api_event() {
  return std::string(tools::find_event_template("http-api")->json);
}

// Clones the template's first record ten times, changing only body and messageId, and serializes
// the result back to text so that the benchmarks parse it like an arriving event.
std::string sqs_batch() {
  boost::json::value sample = boost::json::parse(tools::find_event_template("sqs")->json);
  const boost::json::value record = sample.at("Records").at(0);
  boost::json::array records;
  for (int i = 0; i < 10; ++i) {
    boost::json::value r = record;
    std::string body(256 * 1024, 'x');
    // Every 61st byte becomes a letter: j = 0 gives 'a', 61 gives 'j' (61 % 26 = 9), 122 gives
    // 's'. All bytes stay plain ASCII that JSON need not escape, so each body takes exactly 262144
    // bytes in the text.
    for (std::size_t j = 0; j < body.size(); j += 61) body[j] = static_cast<char>('a' + (j % 26));
    r.at("body") = body;
    r.at("messageId") = "message-" + std::to_string(i);
    records.push_back(std::move(r));
  }
  return boost::json::serialize(boost::json::value{{"Records", std::move(records)}});
}

// The first call builds both texts, whichever is asked for, so callers fetch theirs before the
// timed loop. The references stay valid until the process exits.
const std::string& event_text(int which) {
  static const std::string http = http_api_event();
  static const std::string sqs = sqs_batch();
  return which == 0 ? http : sqs;
}

boost::json::value parse(const std::string& text) {
  boost::json::parse_options options;
  // The library's default limit is 32 levels.
  options.max_depth = 1000;  // as the runtime parses an event
  options.allow_invalid_utf8 = true;
  return boost::json::parse(text, {}, options);
}

// Measures one decode outside any timed loop. The document, the target and the error string exist
// before counting starts, so only what from_json itself allocates is counted.
template <class T>
std::uint64_t allocations_of_decode(const std::string& text) {
  const boost::json::value json = parse(text);
  T event;
  std::string error;
  test_support::reset_allocation_count();
  test_support::count_allocations(true);
  const bool ok = from_json(json, event, error);
  test_support::count_allocations(false);
  // The count of a decode that stopped halfway would mean nothing.
  if (!ok) std::abort();
  return test_support::allocations_counted();
}

// Argument: 0 the HTTP API request, 1 the SQS batch.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = event_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::json::value json = parse(text);
    benchmark::DoNotOptimize(&json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Reported as BM_ParseOnly/sqs:0 and BM_ParseOnly/sqs:1.
BENCHMARK(BM_ParseOnly)->ArgName("sqs")->Arg(0)->Arg(1);

// T has to suit the text that `which` selects. Document and event are built and destroyed inside
// the loop, so their destruction is timed too.
template <class T>
void parse_and_decode(benchmark::State& state, int which) {
  const std::string& text = event_text(which);
  for (auto _ : state) {
    boost::json::value json = parse(text);
    T event;
    std::string error;
    if (!from_json(json, event, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(&event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Runs after the loop, keeping this extra parse and decode out of the reported time.
  state.counters["allocs"] = static_cast<double>(allocations_of_decode<T>(text));
}

void BM_ParseAndDecode_HttpApiRequest(benchmark::State& state) {
  parse_and_decode<events::HttpApiRequest>(state, 0);
}
void BM_ParseAndDecode_HttpRequest(benchmark::State& state) {
  parse_and_decode<events::HttpRequest>(state, 0);
}
void BM_ParseAndDecode_SqsEvent(benchmark::State& state) {
  parse_and_decode<events::SqsEvent>(state, 1);
}
// The decode alone, from a document parsed once.
template <class T>
void decode_only(benchmark::State& state, int which) {
  // Const, so every iteration decodes the same unchanged document.
  const boost::json::value json = parse(event_text(which));
  for (auto _ : state) {
    // A fresh target each time, so no decode can reuse storage left by the previous one.
    T event;
    std::string error;
    if (!from_json(json, event, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(&event);
  }
}
void BM_DecodeOnly_HttpApiRequest(benchmark::State& state) {
  decode_only<events::HttpApiRequest>(state, 0);
}
void BM_DecodeOnly_SqsEvent(benchmark::State& state) {
  decode_only<events::SqsEvent>(state, 1);
}
BENCHMARK(BM_DecodeOnly_HttpApiRequest);
BENCHMARK(BM_DecodeOnly_SqsEvent);

BENCHMARK(BM_ParseAndDecode_HttpApiRequest);
BENCHMARK(BM_ParseAndDecode_HttpRequest);
BENCHMARK(BM_ParseAndDecode_SqsEvent);

}  // namespace

BENCHMARK_MAIN();
