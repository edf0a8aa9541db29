/*
 * Drives fs::invoke from end to end with hand-built requests: a handler lambda records what it was
 * given, and the test then compares the response's payload or error with a table row. Around that
 * it tests the helpers behind the call, which turn a deadline into an instant, shorten type names
 * and capture stack frames. The tests share the process environment, where the trace variable
 * outlives an invocation, and g_handler_frames, which a handler fills just before it throws and
 * the test reads afterwards. Rows in several trace tests depend on what the row before them left
 * in place, so their order matters.
 */
#include "core/invocation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/init_step.h"
#include "core/stack_trace.h"
#include "core/trace_env.h"
#include "core/type_name.h"
#include "function_service/handler.h"
#include "tests/support/allocations.h"
#include "tests/support/json_nesting.h"
#include "tests/support/small_stack.h"

namespace sample {
namespace deep {
// Sits two namespaces deep and derives from a standard exception, so a reported type of "Failure"
// shows both that the qualifiers are dropped and that the dynamic type, not the base, was named.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace deep
struct Plain {};
struct Item {};
// A template, so that the namespace of its argument has to be stripped as well as its own:
// sample::Box<sample::Item> must be reported as Box<Item>.
template <class T>
struct Box {};
struct Outer {
  struct Inner {};
};
}  // namespace sample

namespace {

using test_support::nested;
using test_support::on_small_stack;

namespace fs = function_service;
using fs::InvocationRequest;
using fs::InvocationResponse;

// One context serves as the parent for the whole file. Being a function-local static, it is built
// on first use, safely even if several threads arrive at once, and it outlives each invocation
// that refers to it.
const fs::Context& base() {
  static const fs::Context b;
  return b;
}

// A request whose deadline is an hour away, so done() means cancelled.
InvocationRequest make_request() {
  InvocationRequest r;
  r.payload = "{\"event\":1}";
  // At 29 characters this is longer than the small-string buffer of the common standard libraries,
  // so copying it would allocate. GreetingPathAllocatesNothing relies on such strings to notice a
  // copy.
  r.request_id = "request-0123456789-abcdefghij";
  r.x_amzn_trace_id = "Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1";
  // The deadline is carried as whole seconds since the epoch. The cast drops the fraction, so it
  // may fall up to a second short of the hour, which is far too little to matter to a test.
  const auto soon = std::chrono::system_clock::now() + std::chrono::hours(1);
  r.deadline.seconds =
      std::chrono::duration_cast<std::chrono::seconds>(soon.time_since_epoch()).count();
  r.invoked_function_arn = "arn:aws:lambda:eu-west-1:123456789012:function:hello";
  r.cognito_identity_id = "identity-id";
  r.cognito_identity_pool_id = "pool-id";
  return r;
}

// Returns a copy, so the text stays usable after a later invocation replaces the variable. An
// unset variable reads as "<unset>", which keeps it apart from one set to the empty string.
std::string trace_variable() {
  const char* v = getenv("_X_AMZN_TRACE_ID");
  return v == nullptr ? "<unset>" : v;
}

std::int64_t since_epoch_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Seconds and nanoseconds are independent signed amounts that are added: 3 s and -3'500'000'000 ns
// give -500'000'000 ns, half a second before the epoch. In the row {1, kMin} the sum still fits
// and must come out exact, while {-1, kMin} goes below the range and stops at kMin.
TEST(DeadlineTest, NanosAreCarriedIntoSeconds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t seconds, nanos, expected_ns;
  } cases[] = {
      {10, 1'000'000'000, 11'000'000'000},
      {0, -1'000'000, -1'000'000},
      {5, 0, 5'000'000'000},
      {0, 2'500'000'000, 2'500'000'000},
      {3, -3'500'000'000, -500'000'000},
      {100, -250'000'000'000, -150'000'000'000},
      {1, kMin, 1'000'000'000 + kMin},
      {0, kMax, kMax},
      // Beyond the clock's range the instant saturates instead of wrapping round.
      {-1, kMin, kMin},
      {1, kMax, kMax},
      {kMax, 0, kMax},
      {kMin, 0, kMin},
      {kMax, kMax, kMax},
      {kMin, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(since_epoch_ns(fs::deadline_instant({c.seconds, c.nanos})), c.expected_ns)
        << c.seconds << " s, " << c.nanos << " ns";
  }
}

TEST(InvokeTest, HandlerSeesTheInvocation) {
  InvocationRequest request = make_request();
  // More than a second's worth of nanoseconds, so the context's deadline must include the carry.
  // The expectation below uses deadline_instant itself, whose arithmetic DeadlineTest checks
  // against literal values.
  request.deadline.nanos = 1'500'000'000;
  int calls = 0;
  fs::Handler handler = [&](const fs::Context& ctx, std::string_view payload) -> fs::Result {
    ++calls;
    // Comparing addresses rather than text proves that the handler gets a view of the request's
    // own buffer. The request must therefore stay alive and unchanged while the handler runs.
    EXPECT_EQ(payload.data(), request.payload.data());
    const fs::FunctionContext* function_context = ctx.function_context();
    // ASSERT_NE cannot be used here, because it returns without a value and this lambda returns a
    // Result. The check is followed by a plain if, which keeps the reads below from going through
    // a null pointer.
    EXPECT_NE(function_context, nullptr);
    if (function_context != nullptr) {
      // Views into the request, not copies.
      EXPECT_EQ(function_context->request_id.data(), request.request_id.data());
      EXPECT_EQ(function_context->request_id, request.request_id);
      EXPECT_EQ(function_context->invoked_function_arn, request.invoked_function_arn);
      EXPECT_EQ(function_context->identity.identity_id, "identity-id");
      EXPECT_EQ(function_context->identity.identity_pool_id, "pool-id");
      EXPECT_TRUE(function_context->client_context.env.empty());
    }
    EXPECT_EQ(ctx.value("x-amzn-trace-id"), request.x_amzn_trace_id);
    EXPECT_EQ(ctx.deadline(), fs::deadline_instant(request.deadline));
    EXPECT_FALSE(ctx.done());
    EXPECT_EQ(trace_variable(), request.x_amzn_trace_id);
    return fs::Result();
  };
  InvocationResponse response = fs::invoke(base(), handler, request);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(response.payload, "null");
  EXPECT_EQ(response.error, nullptr);
  EXPECT_EQ(trace_variable(), request.x_amzn_trace_id);  // stays after the invocation
}

// The deadline is one second after the epoch, so the context is already done when the handler
// starts. An expired deadline neither skips the handler nor turns its result into an error; it is
// for the handler to look at done().
TEST(InvokeTest, PastDeadlineStillCallsTheHandler) {
  InvocationRequest request = make_request();
  request.deadline = {1, 0};
  bool done_seen = false;
  fs::Handler handler = [&](const fs::Context& ctx, std::string_view) {
    done_seen = ctx.done();
    return fs::Result();
  };
  InvocationResponse response = fs::invoke(base(), handler, request);
  EXPECT_TRUE(done_seen);
  EXPECT_EQ(response.payload, "null");
  EXPECT_EQ(response.error, nullptr);
}

// One client context text and the error type it must lead to. An empty type means success, and the
// tests branch on that, so a row cannot expect an error that has an empty type.
struct ClientContextCase {
  const char* name;
  std::string text;
  const char* type;  // "" when the handler runs
};

// Malformed text wins over a wrong type wherever the two stand: {"env":1,} holds a number where an
// object belongs, yet the trailing comma makes it a SyntaxError. The nesting rows pin the limit:
// 10000 levels are well formed, so the arrays fail for their type and the objects pass as an
// unknown member "a", while 10001 levels are a SyntaxError for both.
const ClientContextCase kClientContextCases[] = {
    {"empty object", "{}", ""},
    {"null", "null", ""},
    {"null with white space", " \n null\t", ""},
    {"not json", "not json", "SyntaxError"},
    {"only white space", " \t\r\n", "SyntaxError"},
    {"empty array", "[]", "UnmarshalTypeError"},
    {"number", "42", "UnmarshalTypeError"},
    {"true", "true", "UnmarshalTypeError"},
    {"string", "\"text\"", "UnmarshalTypeError"},
    {"other letter case",
     R"({"CLIENT":{"INSTALLATION_ID":"i"},"ENV":{"a":"b"},"Custom":{"c":"d"}})", ""},
    {"unknown members", R"({"other":[1,{"x":[true,null]}],"more":-1.5e3,"x":"\"}"})", ""},
    {"parts null", R"({"Client":null,"env":null,"custom":null})", ""},
    {"client field null", R"({"Client":{"app_title":null}})", ""},
    {"map value null", R"({"custom":{"k":null}})", ""},
    {"env number", R"({"env":{"a":1}})", "UnmarshalTypeError"},
    {"env number then cut off", R"({"env":{"a":1})", "SyntaxError"},
    {"type error then trailing comma", R"({"env":1,})", "SyntaxError"},
    {"client not an object", R"({"Client":"x"})", "UnmarshalTypeError"},
    {"client field number", R"({"Client":{"app_title":5}})", "UnmarshalTypeError"},
    {"env an array", R"({"env":["a"]})", "UnmarshalTypeError"},
    {"custom bool", R"({"custom":{"k":false}})", "UnmarshalTypeError"},
    {"invalid utf-8 in a string", "{\"env\":{\"k\":\"\xff\xfe\"}}", ""},
    {"escapes", R"({"env":{"k":"\u00e9\ud83d\ude00\ud800\n\/"}})", ""},
    {"control byte in a string", "{\"env\":{\"k\":\"a\x01\"}}", "SyntaxError"},
    {"bad escape", R"({"env":{"k":"\q"}})", "SyntaxError"},
    {"short unicode escape", R"({"env":{"k":"\u12"}})", "SyntaxError"},
    {"leading zero", R"({"x":01})", "SyntaxError"},
    {"bare fraction point", R"({"x":1.})", "SyntaxError"},
    {"missing integer part", R"({"x":.5})", "SyntaxError"},
    {"lone minus", R"({"x":-})", "SyntaxError"},
    {"exponent without digits", R"({"x":1e+})", "SyntaxError"},
    {"broken literal", R"({"x":tru})", "SyntaxError"},
    {"unquoted key", R"({x:1})", "SyntaxError"},
    {"missing colon", R"({"x" 1})", "SyntaxError"},
    {"trailing garbage", "{} x", "SyntaxError"},
    {"two documents", "{}{}", "SyntaxError"},
    {"unclosed string", R"({"x":"abc)", "SyntaxError"},
    {"10000 nested arrays", nested(10000, "[", "[]", "]"), "UnmarshalTypeError"},
    {"10001 nested arrays", nested(10001, "[", "[]", "]"), "SyntaxError"},
    {"10000 nested objects", nested(10000, "{\"a\":", "{}", "}"), ""},
    {"10001 nested objects", nested(10001, "{\"a\":", "{}", "}"), "SyntaxError"},
};

TEST(ClientContextTest, Outcomes) {
  for (const auto& c : kClientContextCases) {
    SCOPED_TRACE(c.name);
    // A marker that no request carries. A rejected client context must leave it untouched, which
    // shows that the text is decoded before the trace variable is set and before the handler is
    // called.
    setenv("_X_AMZN_TRACE_ID", "before", 1);
    InvocationRequest request = make_request();
    request.client_context = c.text;
    int calls = 0;
    fs::Handler handler = [&](const fs::Context&, std::string_view) {
      ++calls;
      return fs::Result();
    };
    InvocationResponse response = fs::invoke(base(), handler, request);
    if (*c.type == '\0') {
      // The streamed message is evaluated just when the expectation fails, that is, when error is
      // not null, so the dereference is never reached on success.
      EXPECT_EQ(response.error, nullptr) << response.error->message;
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(response.payload, "null");
      EXPECT_EQ(trace_variable(), request.x_amzn_trace_id);
      continue;
    }
    ASSERT_NE(response.error, nullptr);
    EXPECT_EQ(response.error->type, c.type);
    EXPECT_FALSE(response.error->message.empty());
    // A bad client context fails this one invocation and does not ask the process to exit. It
    // carries no stack trace either, since no handler code ran.
    EXPECT_FALSE(response.error->should_exit);
    EXPECT_TRUE(response.error->stack_trace.empty());
    EXPECT_EQ(response.payload, "");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(trace_variable(), "before");
  }
}

// Runs the deeply nested rows again with little stack, where a decoder that recursed once per
// level would overflow. The outcome must be the same as on a normal stack.
TEST(ClientContextTest, DeepNestingOnASmallStack) {
  for (const auto& c : kClientContextCases) {
    // Picks the nesting rows by length: each of their texts has at least one byte per level and so
    // reaches 10000, while the other rows are short.
    if (c.text.size() < 10000) continue;
    SCOPED_TRACE(c.name);
    InvocationRequest request = make_request();
    request.client_context = c.text;
    // If the function handed to on_small_stack never ran, this text would remain and match no
    // expected type, so the test could not pass by doing nothing.
    std::string type = "<not run>";
    on_small_stack([&] {
      InvocationResponse r = fs::invoke(base(), fs::make_handler([] {}), request);
      type = r.error ? r.error->type : "";
    });
    EXPECT_EQ(type, c.type);
  }
}

TEST(ClientContextTest, DecodedValues) {
  InvocationRequest request = make_request();
  // Known member names match in any letter case, but the keys inside the maps keep theirs, as PATH
  // shows. Of two equal keys the later wins, so dup is "second"; custom and CUSTOM both name the
  // same map and their entries are merged; a null map value becomes an empty string. The env
  // inside extra is not at the top level and is ignored.
  request.client_context = R"({
    "client": {"Installation_Id": "inst", "APP_TITLE": "Title", "app_version_code": "7",
               "app_package_name": "com.example", "ignored": 1},
    "Env": {"PATH": "/bin", "\u0065": "escaped key", "dup": "first", "dup": "second"},
    "custom": {"k": "v", "nul": null},
    "CUSTOM": {"k2": "v2"},
    "extra": {"env": {"not": "this"}}
  })";
  std::optional<fs::ClientContext> seen;
  fs::Handler handler = [&](const fs::Context& ctx, std::string_view) {
    // Copied out while the handler runs, because the context belongs to the invocation. The
    // optional stays empty if the handler was never called, which the ASSERT_TRUE below catches.
    seen = ctx.function_context()->client_context;
    return fs::Result();
  };
  InvocationResponse response = fs::invoke(base(), handler, request);
  ASSERT_EQ(response.error, nullptr) << response.error->message;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->client.installation_id, "inst");
  EXPECT_EQ(seen->client.app_title, "Title");
  EXPECT_EQ(seen->client.app_version_code, "7");
  EXPECT_EQ(seen->client.app_package_name, "com.example");
  const std::map<std::string, std::string> env = {
      {"PATH", "/bin"}, {"e", "escaped key"}, {"dup", "second"}};
  EXPECT_EQ(seen->env, env);
  const std::map<std::string, std::string> custom = {{"k", "v"}, {"nul", ""}, {"k2", "v2"}};
  EXPECT_EQ(seen->custom, custom);
}

// Names fold as Unicode simple case folding has it: KELVIN SIGN is a 'k', LONG S an 's',
// whether written as UTF-8 or as an escape; other look-alikes name nothing.
TEST(ClientContextTest, MemberNamesFoldLikeUnicodeLetters) {
  // Folding replaces one letter by one letter: two KELVIN SIGNs in a row give app_packkage_name,
  // which matches nothing. The first literal is split after \xaa because a hex escape takes in as
  // many hex digits as follow, and the "a" of "age_name" would become part of it.
  const struct {
    const char* text;
    const char* package;  // Client.app_package_name as the handler sees it
    const char* custom;   // custom["k"]
  } cases[] = {
      {"{\"Client\":{\"app_pac\xe2\x84\xaa"
       "age_name\":\"p\"}}",
       "p", ""},
      {R"({"Client":{"APP_PAC\u212aAGE_NAME":"p"}})", "p", ""},
      {"{\"cu\xc5\xbftom\":{\"k\":\"c\"}}", "", "c"},
      {R"({"CU\u017fTOM":{"k":"c"}})", "", "c"},
      {R"({"Client":{"in\u017ftallation_id":"i","app_package_name":"p"}})", "p", ""},
      {R"({"cu\u0455tom":{"k":"cyrillic dze is no s"}})", "", ""},
      {R"({"Client":{"app_pac\u212a\u212aage_name":"p"}})", "", ""},
      {R"({"cu\u017f\u017ftom":{"k":"c"}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    InvocationRequest request = make_request();
    request.client_context = c.text;
    std::optional<fs::ClientContext> seen;
    fs::Handler handler = [&](const fs::Context& ctx, std::string_view) {
      seen = ctx.function_context()->client_context;
      return fs::Result();
    };
    InvocationResponse response = fs::invoke(base(), handler, request);
    ASSERT_EQ(response.error, nullptr) << response.error->message;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->client.app_package_name, c.package);
    const auto k = seen->custom.find("k");
    // A missing "k" is read as an empty string, so rows whose member name must not match, or that
    // have no custom part, can expect "".
    EXPECT_EQ(k == seen->custom.end() ? "" : k->second, c.custom);
  }
}

TEST(ClientContextTest, StringEscapesDecode) {
  InvocationRequest request = make_request();
  request.client_context = R"({"env":{"k":"a\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\ud800x"}})";
  std::string seen;
  fs::Handler handler = [&](const fs::Context& ctx, std::string_view) {
    // at() throws if the key is missing; invoke would report that as an error, and the ASSERT_EQ
    // below would then show its message instead of comparing an empty string.
    seen = ctx.function_context()->client_context.env.at("k");
    return fs::Result();
  };
  InvocationResponse response = fs::invoke(base(), handler, request);
  ASSERT_EQ(response.error, nullptr) << response.error->message;
  // A surrogate without its partner becomes U+FFFD.
  EXPECT_EQ(seen, "a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbdx");
}

// The first fault is the first in the order of the text, not of the fields: the third row puts
// custom before Client and must name custom. A fault at the top level, as in the last row, names
// no field. Looking for the later place as well shows that the message does not simply list
// everything.
TEST(ClientContextTest, FirstTypeErrorIsReported) {
  const struct {
    const char* text;
    const char* names;      // the kind and place of the first fault
    const char* not_named;  // the place of a later one
  } cases[] = {
      {R"({"env":{"a":1},"custom":{"b":true}})", "number into client context field env.a",
       "custom"},
      {R"({"Client":{"app_title":[]},"env":5})", "array into client context field Client.app_title",
       "env"},
      {R"({"custom":"x","Client":{"app_title":1}})", "string into client context field custom",
       "app_title"},
      {R"([{"env":1}])", "array into client context", "env"},
  };
  for (const auto& c : cases) {
    InvocationRequest request = make_request();
    request.client_context = c.text;
    InvocationResponse response = fs::invoke(base(), fs::make_handler([] {}), request);
    ASSERT_NE(response.error, nullptr) << c.text;
    EXPECT_EQ(response.error->type, "UnmarshalTypeError");
    EXPECT_NE(response.error->message.find(c.names), std::string::npos) << response.error->message;
    EXPECT_EQ(response.error->message.find(c.not_named), std::string::npos)
        << response.error->message;
  }
}

TEST(TraceVariableTest, SetEmptyAndUnrepresentable) {
  // The steps are a sequence on one variable, starting from unset, and each expectation builds on
  // the step before. A trace with a NUL byte cannot be an environment value and leaves the old
  // one: the last step still reads "Root=2;Parent=3". An empty trace is different, as it sets the
  // variable to "".
  unsetenv("_X_AMZN_TRACE_ID");
  const struct {
    std::string trace;
    const char* after;
  } steps[] = {
      {std::string("a\0b", 3), "<unset>"},  // a NUL byte keeps it unset
      {"Root=1", "Root=1"},
      {"", ""},
      {"Root=2;Parent=3", "Root=2;Parent=3"},
      {std::string("Root=4\0x", 8), "Root=2;Parent=3"},
  };
  for (const auto& s : steps) {
    InvocationRequest request = make_request();
    request.x_amzn_trace_id = s.trace;
    InvocationResponse response = fs::invoke(base(), fs::make_handler([] {}), request);
    EXPECT_EQ(response.error, nullptr);
    EXPECT_EQ(response.payload, "null");
    EXPECT_EQ(trace_variable(), s.after) << s.after;
  }
}

// A value equal to the variable's is not set again, but only while the variable still holds it:
// whatever a handler did to it in between, the next invocation of the same trace finds its own.
TEST(TraceVariableTest, SameValueIsSetAgainAfterAHandlerChangedIt) {
  // The rows run in order, since the last one removes a variable that the row before it added.
  // Each starts from an invocation with the same trace, so the shortcut for an equal value is
  // within reach when the change happens.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"set to another value", [] { setenv("_X_AMZN_TRACE_ID", "Root=other", 1); }},
      {"unset", [] { unsetenv("_X_AMZN_TRACE_ID"); }},
      {"set to the same text", [] { setenv("_X_AMZN_TRACE_ID", "Root=same", 1); }},
      {"left alone, others added",
       [] {
         // Adding many names can make the C library move its environment array, and removing one
         // shifts the entries behind it. Neither may lead the runtime to a stale place when it
         // checks whether its value is still there.
         for (int i = 0; i < 64; ++i) setenv(("TRACE_TEST_" + std::to_string(i)).c_str(), "x", 1);
       }},
      {"left alone, an earlier one removed", [] { unsetenv("TRACE_TEST_0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InvocationRequest request = make_request();
    request.x_amzn_trace_id = "Root=same";
    fs::invoke(base(), fs::make_handler([] {}), request);
    // Three invocations of one trace: the first puts the value in place, this one disturbs the
    // environment from inside its handler, and the next must find "Root=same" again, both during
    // its handler and after it.
    fs::invoke(base(), fs::make_handler([&] { c.change(); }), request);
    std::string seen;
    fs::invoke(base(), fs::make_handler([&] { seen = trace_variable(); }), request);
    EXPECT_EQ(seen, "Root=same");
    EXPECT_EQ(trace_variable(), "Root=same");
  }
}

TEST(TraceVariableTest, ManyValuesInTurn) {
  // Far more values than the runtime keeps for readers outside an invocation, with changing
  // lengths: each handler reads its own, and the replaced ones are freed as they go.
  for (int i = 0; i < 1000; ++i) {
    InvocationRequest request = make_request();
    // The run of x's goes from 0 to 54 characters in steps of 9, and the number at the end makes
    // each value new. For i = 10 that is 3 * 9 = 27 x's followed by "10".
    request.x_amzn_trace_id =
        "Root=" + std::string(static_cast<std::size_t>(i % 7) * 9, 'x') + std::to_string(i);
    std::string seen;
    fs::invoke(base(), fs::make_handler([&] { seen = trace_variable(); }), request);
    ASSERT_EQ(seen, request.x_amzn_trace_id);
    ASSERT_EQ(trace_variable(), request.x_amzn_trace_id);
  }
  // The count is exact, not an upper bound: too many would mean that replaced values pile up, too
  // few that a value is freed while readers outside an invocation may still use it. This thread's
  // own last value is among the newest, so it adds nothing.
  EXPECT_EQ(fs::trace_values_allocated(), fs::kTraceValuesKept);
}

// A handler that read the variable may use what it read until it returns, however many values
// replace it meanwhile; once it has returned, they are freed.
TEST(TraceVariableTest, ValueReadStaysWhileItsHandlerRuns) {
  constexpr int kLater = 500;
  const struct {
    const char* name;
    std::string trace;  // of the handler that holds on
    const char* read;   // what it reads
    bool again;         // its thread's last invocation left the same value in place
  } cases[] = {
      {"its own value", "Root=held", "Root=held", false},
      {"its own value, left by the one before", "Root=held", "Root=held", true},
      {"the value it could not replace", std::string("Root=\0held", 10), "Root=before", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InvocationRequest before = make_request();
    before.x_amzn_trace_id = "Root=before";
    // Leaves "Root=before" in the environment. The third row needs it there: its own trace
    // contains a NUL byte and cannot be set, so its handler reads this value instead.
    fs::invoke(base(), fs::make_handler([] {}), before);

    std::mutex mutex;
    std::condition_variable cv;
    bool read = false, released = false;
    std::string copy;
    InvocationRequest held = make_request();
    held.x_amzn_trace_id = c.trace;
    std::thread holder([&] {
      // The holder's own earlier invocation leaves the value in place, so the next one finds it
      // already set. A value that was not set anew must be protected for the handler just the
      // same.
      if (c.again) fs::invoke(base(), fs::make_handler([] {}), held);
      fs::invoke(base(), fs::make_handler([&] {
                   // Keeps the raw pointer from getenv, not a copy, across the wait. The text is
                   // read after the other thread has replaced the variable 500 times, so a value
                   // freed too early would be read after its release here.
                   const char* value = getenv("_X_AMZN_TRACE_ID");
                   std::unique_lock<std::mutex> lock(mutex);
                   read = true;
                   cv.notify_all();
                   cv.wait(lock, [&] { return released; });
                   copy = value != nullptr ? value : "<unset>";
                 }),
                 held);
    });
    {
      // Waits until the holder has its pointer. Without this the replacements could all happen
      // before getenv, and the test would prove nothing.
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return read; });
    }
    for (int i = 0; i < kLater; ++i) {
      InvocationRequest later = make_request();
      later.x_amzn_trace_id = "Root=later-" + std::to_string(i);
      fs::invoke(base(), fs::make_handler([] {}), later);
    }
    // While one handler is running, the values set after its own are kept too: the 500 later ones
    // and at least one more exist at this moment.
    EXPECT_GT(fs::trace_values_allocated(), std::size_t{kLater});
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cv.notify_all();
    }
    holder.join();
    EXPECT_EQ(copy, c.read);
    // The holder has been joined, so no handler holds on any longer. One more replacement then
    // brings the count back to the usual number before it is checked.
    fs::invoke(base(), fs::make_handler([] {}), before);
    EXPECT_EQ(fs::trace_values_allocated(), fs::kTraceValuesKept);
  }
}

// Whether a value read from the environment starts as the test's values do. Another thread's
// putenv published it, which the race detector cannot see; the bytes are read unwatched by it
// (but not by the address sanitizer, which catches a value freed while it could be read).
__attribute__((no_sanitize("thread"))) bool starts_as_set(const char* value) {
  if (value == nullptr) return false;
  // The walk ends at the first difference, and a value shorter than the prefix differs at its
  // terminating NUL, so nothing beyond its end is read. It is a plain loop because the attribute
  // covers this function's own reads, not those inside a library call such as strncmp.
  for (const char *p = value, *q = "Root=T"; *q != '\0'; ++p, ++q) {
    if (*p != *q) return false;
  }
  return true;
}

// Threads whose values change at every invocation, or now and then (an invocation of the value its
// thread left in place takes no lock): each handler reads a whole value while others replace it,
// and once the threads have ended only the newest values are kept, and this thread's last one.
TEST(TraceVariableTest, ConcurrentInvocations) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (const int repeats : {1, 10}) {
    SCOPED_TRACE(repeats);
    // Workers count faults in atomics and the main thread checks them after the joins, so nothing
    // else has to be synchronised for the report.
    std::atomic<int> wrong_context{0}, torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          InvocationRequest request = make_request();
          // Integer division gives a run of invocations one value: with repeats at 10, i from 190
          // to 199 all yield 190. That is why the final check expects "-190" there and "-199" when
          // repeats is 1.
          request.x_amzn_trace_id =
              "Root=T" + std::to_string(t) + "-" + std::to_string(i / repeats * repeats);
          fs::Handler handler = [&](const fs::Context& ctx, std::string_view) {
            // The context must hold exactly this request's trace. The environment is shared by the
            // process and may hold another thread's value by now, so it is checked just for being
            // whole at its start.
            if (ctx.value("x-amzn-trace-id") != request.x_amzn_trace_id) ++wrong_context;
            if (!starts_as_set(getenv("_X_AMZN_TRACE_ID"))) ++torn;
            return fs::Result();
          };
          fs::invoke(base(), handler, request);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong_context.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // The last value set wins, and it is some thread's last one.
    const std::string last = trace_variable();
    EXPECT_EQ(last.substr(0, 6), "Root=T");
    EXPECT_EQ(last.substr(last.size() - 4), repeats == 1 ? "-199" : "-190") << last;
    EXPECT_LE(fs::trace_values_allocated(), fs::kTraceValuesKept + 1);
  }
}

// A thread that ran an invocation and now waits keeps its last value, not every value after it.
TEST(TraceVariableTest, AnIdleThreadKeepsOnlyItsLastValue) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false, done = false;
  std::thread idle([&] {
    InvocationRequest request = make_request();
    request.x_amzn_trace_id = "Root=idle";
    fs::invoke(base(), fs::make_handler([] {}), request);
    std::unique_lock<std::mutex> lock(mutex);
    ran = true;
    cv.notify_all();
    // The thread stays alive without running a handler, which is the state under test. Ending it
    // here would release its value and hide the difference of one that is counted below.
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ran; });
  }
  for (int i = 0; i < 1000; ++i) {
    InvocationRequest request = make_request();
    request.x_amzn_trace_id = "Root=busy-" + std::to_string(i);
    fs::invoke(base(), fs::make_handler([] {}), request);
  }
  // The extra one is "Root=idle", which the waiting thread still holds; the values set by the 1000
  // later invocations are freed down to the usual number.
  EXPECT_EQ(fs::trace_values_allocated(), fs::kTraceValuesKept + 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  idle.join();
  // No invocation runs between the join and this count, so it is the end of the thread itself that
  // gives up its value.
  EXPECT_EQ(fs::trace_values_allocated(), fs::kTraceValuesKept);
}

struct OutcomeCase {
  const char* name;
  // A function rather than a stored Result, so each outcome is built afresh inside the handler, as
  // a real one would be.
  std::function<fs::Result()> result;
  const char* payload;
  const char* type;  // null when no error
  const char* message;
};

TEST(HandlerOutcomeTest, ResultsAndErrors) {
  const OutcomeCase cases[] = {
      {"no value", [] { return fs::Result(); }, "null", nullptr, nullptr},
      {"null value", [] { return fs::Result(boost::json::value(nullptr)); }, "null", nullptr,
       nullptr},
      {"object",
       [] {
         return fs::Result(boost::json::value{{"a", boost::json::array{1, 2.5, "<"}}});
       },
       R"({"a":[1,2.5,"\u003c"]})", nullptr, nullptr},
      {"string", [] { return fs::Result(boost::json::value("x\xff")); }, "\"x\\ufffd\"", nullptr,
       nullptr},
      {"NaN",
       [] { return fs::Result(boost::json::value(std::numeric_limits<double>::quiet_NaN())); }, "",
       "UnsupportedValueError", "json: unsupported value: NaN"},
      {"infinity inside",
       [] {
         return fs::Result(boost::json::value{1, std::numeric_limits<double>::infinity()});
       },
       "", "UnsupportedValueError", "json: unsupported value: +Inf"},
      {"error",
       [] {
         return fs::Result(fs::HandlerError{"not found", "a::b::NotFound"});
       },
       "", "NotFound", "not found"},
      {"error with template type",
       [] {
         return fs::Result(fs::HandlerError{"m", "ns::Box<ns::Item>"});
       },
       "", "Box<Item>", "m"},
      {"error without text",
       [] {
         return fs::Result(fs::HandlerError{"", ""});
       },
       "", "", ""},
      {"caught exception", [] { return fs::Result::from_exception(sample::deep::Failure("lost")); },
       "", "Failure", "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::Handler handler = [&](const fs::Context&, std::string_view) { return c.result(); };
    InvocationResponse response = fs::invoke(base(), handler, make_request());
    EXPECT_EQ(response.payload, c.payload);
    if (c.type == nullptr) {
      EXPECT_EQ(response.error, nullptr);
      continue;
    }
    ASSERT_NE(response.error, nullptr);
    EXPECT_EQ(response.error->type, c.type);
    EXPECT_EQ(response.error->message, c.message);
    EXPECT_FALSE(response.error->should_exit);
    EXPECT_TRUE(response.error->stack_trace.empty());
  }
}

TEST(TypeNameTest, Texts) {
  // Qualifiers are dropped at each level, so Outer<c::T>::Inner as an argument becomes Inner.
  // const, * and & go from the outside of the name but stay inside template arguments. const is
  // removed as a whole word, which leaves Myconst alone. A type without a name of its own gives ""
  // at the top level, yet a lambda used as an argument stays as {lambda()#1}.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"NotFound", "NotFound"},
      {"a::b::NotFound", "NotFound"},
      {"ns::Box<ns::Item>", "Box<Item>"},
      {"ns::Box<ns::Item, std::map<int, a::B> >", "Box<Item, map<int, B> >"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
       "basic_string<char, char_traits<char>, allocator<char> >"},
      {"a::Box<a::b::Outer<c::T>::Inner>", "Box<Inner>"},
      {"a::Box<void (*)(b::C const&, d::E)>", "Box<void (*)(C const&, E)>"},
      {"a::Box<(b::Mode)1>", "Box<(Mode)1>"},
      {"a::Box<b::C*, d::E const*>", "Box<C*, E const*>"},
      {"a::Box<(anonymous namespace)::Hidden>", "Box<Hidden>"},
      {"a::Box<b::f()::{lambda()#1}>", "Box<{lambda()#1}>"},
      {"ns::Outer::Inner", "Inner"},
      {"ns::Outer<a::T>::Inner", "Inner"},
      {"ns::Err*", "Err"},
      {"ns::Err const*", "Err"},
      {"ns::Err const&", "Err"},
      {"const ns::Err*", "Err"},
      {"ns::Err**", "Err"},
      {"ns::Myconst", "Myconst"},
      {"(anonymous namespace)::Hidden", "Hidden"},
      {"f(a::B)::Local", "Local"},
      {"main::{lambda()#1}", ""},
      {"{unnamed type#1}", ""},
      {"f()::$_3", ""},
      {"", ""},
      {"int", "int"},
      {"char const*", "char"},
      {"unsigned long", "unsigned long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::bare_type_name(std::string_view(c.in)), c.out) << c.in;
  }
}

TEST(TypeNameTest, Types) {
  auto lambda = [] {};
  const struct {
    // A reference, because std::type_info cannot be copied. The objects that typeid refers to live
    // until the program ends.
    const std::type_info& type;
    const char* out;
  } cases[] = {
      {typeid(sample::deep::Failure), "Failure"},
      {typeid(sample::Box<sample::Item>), "Box<Item>"},
      {typeid(sample::Box<sample::Outer::Inner*>), "Box<Inner*>"},
      {typeid(std::string), "basic_string<char, char_traits<char>, allocator<char> >"},
      {typeid(sample::Outer::Inner), "Inner"},
      {typeid(sample::Plain*), "Plain"},
      {typeid(const sample::Plain*), "Plain"},
      {typeid(int), "int"},
      {typeid(lambda), ""},
      {typeid(std::out_of_range), "out_of_range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::bare_type_name(c.type), c.out) << c.type.name();
  }
}

TEST(ResultTest, FromExceptionUsesTheDynamicType) {
  const sample::deep::Failure failure("gone");
  // The static type is now std::exception, so naming Failure requires looking at the object's
  // dynamic type through the reference.
  const std::exception& as_base = failure;
  fs::Result r = fs::Result::from_exception(as_base);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error().message, "gone");
  EXPECT_EQ(r.error().type, "Failure");
}

// Thrown by address in FailureKinds. It has static storage, so the pointer is still valid when the
// exception is caught.
sample::Plain g_plain;

// Here message comes before type, the reverse of OutcomeCase; both are const char*, so swapped
// entries would still compile. An empty message is an exact expectation, unlike a null one.
struct AbnormalCase {
  const char* name;
  std::function<void()> thrower;
  const char* message;  // null: any non-empty text
  const char* type;
};

TEST(AbnormalEndTest, FailureKinds) {
  // The text comes from what() for standard exceptions and from the thrown value itself for a C
  // string or a std::string; other types have none and report "". The library's own wording
  // differs between implementations, hence the null in the last row.
  const AbnormalCase cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom", "runtime_error"},
      {"namespaced", [] { throw sample::deep::Failure("bad"); }, "bad", "Failure"},
      {"nested class", [] { throw sample::Outer::Inner(); }, "", "Inner"},
      {"template", [] { throw sample::Box<sample::Item>(); }, "", "Box<Item>"},
      {"pointer", [] { throw &g_plain; }, "", "Plain"},
      {"int", [] { throw 42; }, "", "int"},
      {"c string", [] { throw "text"; }, "text", "char"},
      {"std::string", [] { throw std::string("str"); }, "str",
       "basic_string<char, char_traits<char>, allocator<char> >"},
      {"from the library", [] { (void)std::vector<int>().at(3); }, nullptr, "out_of_range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::Handler handler = [&](const fs::Context&, std::string_view) -> fs::Result {
      c.thrower();
      return fs::Result();
    };
    InvocationResponse response = fs::invoke(base(), handler, make_request());
    EXPECT_EQ(response.payload, "");
    ASSERT_NE(response.error, nullptr);
    // A throw that escapes the handler ends the process's service, unlike an error the handler
    // returns, for which should_exit is false.
    EXPECT_TRUE(response.error->should_exit);
    EXPECT_EQ(response.error->type, c.type);
    if (c.message != nullptr) {
      EXPECT_EQ(response.error->message, c.message);
    } else {
      EXPECT_FALSE(response.error->message.empty());
    }
    const auto& frames = response.error->stack_trace;
    EXPECT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), 32u);
    for (const fs::ErrorFrame& f : frames) {
      EXPECT_FALSE(f.path.empty());
      EXPECT_EQ(f.label.substr(0, 2), "0x");
      EXPECT_EQ(f.line, 0);
    }
  }
}

// Filled by remember_handler_frames and overwritten on each call, innermost frame first. A test
// has to read it before another of the throwing functions runs.
std::vector<fs::ErrorFrame> g_handler_frames;

void remember_handler_frames() {
  void* ips[fs::kMaxErrorFrames];
  const int n = fs::capture_frames(ips, fs::kMaxErrorFrames, 1);  // from the caller on
  g_handler_frames = fs::describe_frames(ips, n);
}

// Kept out of line so that it has a stack frame of its own; inlined, the innermost entry would be
// its caller and the comparisons by index would be off by one.
__attribute__((noinline)) fs::Result throwing_handler(const fs::Context&, std::string_view) {
  remember_handler_frames();
  throw std::runtime_error("from the handler");
}

__attribute__((noinline)) fs::Result unseen_throw_handler(const fs::Context&, std::string_view) {
  remember_handler_frames();
  // Leaves a record of a caught throw of the same type behind, then fails with an exception
  // that never went through a throw expression.
  try {
    // The type and the function match those of the later failure, so code that looked up the
    // recorded throw by type alone would wrongly report this place.
    throw std::runtime_error("caught inside");
  } catch (const std::exception&) {
  }
  std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made, not thrown")));
}

// Path and label are joined because a label by itself is ambiguous when two modules have code at
// the same offset. Frames before from are left out, and a from beyond the end gives an empty list.
std::vector<std::string> labels(const std::vector<fs::ErrorFrame>& frames, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < frames.size(); ++i)
    out.push_back(frames[i].path + frames[i].label);
  return out;
}

TEST(AbnormalEndTest, FramesAreThoseOfTheThrowSite) {
  // The two captures are made at different points of throwing_handler, so their innermost
  // addresses differ. Everything outside it is the same call chain, which is why the labels are
  // compared from index 1.
  InvocationResponse response = fs::invoke(base(), throwing_handler, make_request());
  ASSERT_NE(response.error, nullptr);
  const auto& frames = response.error->stack_trace;
  ASSERT_FALSE(frames.empty());
  ASSERT_GT(g_handler_frames.size(), 3u);
  // Innermost is the throwing function itself; from its caller on, the stacks agree.
  EXPECT_EQ(frames.size(), g_handler_frames.size());
  EXPECT_EQ(labels(frames, 1), labels(g_handler_frames, 1));
}

// Gives the failing handler the signature that run_init_step takes, and stays out of line so that
// it is a frame of its own between the init step and the handler.
__attribute__((noinline)) fs::Result unseen_throw_init() {
  return unseen_throw_handler(base(), "");
}

// Both catch sites, invoke's and the init step's, give their own frames as the fallback.
TEST(AbnormalEndTest, UnseenThrowGetsTheCatchSiteFrames) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<fs::FunctionError>()> run;
  } cases[] = {
      {"invoke", [] { return fs::invoke(base(), unseen_throw_handler, make_request()).error; }},
      {"init step", [] { return fs::run_init_step(unseen_throw_init); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<fs::FunctionError> error = c.run();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "made, not thrown");
    EXPECT_TRUE(error->should_exit);
    const std::vector<std::string> got = labels(error->stack_trace, 0);
    const std::vector<std::string> handler = labels(g_handler_frames, 0);
    // Both lists start with the innermost frame. handler[0] is the failing function and handler[1]
    // what called it, and neither may appear in the fallback. got[0] is the catching function at a
    // different address, so the search for common ground starts at got[1].
    ASSERT_GE(got.size(), 2u);
    ASSERT_GE(handler.size(), 4u);
    // The throwing function's own frames are gone; the catching function's caller is on both.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::find(got.begin(), got.end(), handler[i]), got.end()) << i;
    }
    EXPECT_NE(std::find(handler.begin(), handler.end(), got[1]), handler.end());
  }
}

__attribute__((noinline)) void remember_frames_and_throw() {
  remember_handler_frames();
  throw std::runtime_error("outside");
}

// Throw sites are recorded only while a handler runs on the thread (invoke opens the scope);
// elsewhere a catch that asks gets the frames of its own stack.
TEST(AbnormalEndTest, ThrowSitesAreRecordedOnlyInsideAHandler) {
  const struct {
    const char* name;
    int scopes;  // RecordThrowSites scopes open around the throw
    bool throw_site;
  } cases[] = {
      {"no scope", 0, false},
      {"in a scope", 1, true},
      {"in nested scopes", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Optionals let one block open zero, one or two scopes by the row's number. They are destroyed
    // in reverse order, inner before outer, at the end of each round.
    std::optional<fs::RecordThrowSites> outer, inner;
    if (c.scopes > 0) outer.emplace();
    if (c.scopes > 1) inner.emplace();
    std::vector<fs::ErrorFrame> frames;
    try {
      remember_frames_and_throw();
    } catch (const std::exception& e) {
      // dynamic_cast to const void* gives the address of the complete exception object even though
      // it was caught as a base. Together with the dynamic type, this identifies which exception
      // the frames are asked for.
      frames = fs::current_exception_frames(dynamic_cast<const void*>(&e), &typeid(e));
    }
    ASSERT_GT(g_handler_frames.size(), 2u);
    // Works in both directions: without a scope the two lists must differ, with one or two they
    // must agree. Index 0 is skipped because the capture and the throw are at different addresses
    // of the same function.
    EXPECT_EQ(labels(frames, 1) == labels(g_handler_frames, 1), c.throw_site);
  }
  // A closed scope leaves recording off again.
  { fs::RecordThrowSites scope; }
  std::vector<fs::ErrorFrame> frames;
  try {
    remember_frames_and_throw();
  } catch (const std::exception& e) {
    frames = fs::current_exception_frames(dynamic_cast<const void*>(&e), &typeid(e));
  }
  EXPECT_NE(labels(frames, 1), labels(g_handler_frames, 1));
}

// Reads the context's state when invoke asks for the failure's text.
class Probe : public std::exception {
 public:
  Probe(const fs::Context* ctx, std::optional<bool>* done) : ctx_(ctx), done_(done) {}
  // The write goes through a pointer, so it is possible in a const method. The context must still
  // exist when the text is asked for.
  const char* what() const noexcept override {
    *done_ = ctx_->done();
    return "probe";
  }

 private:
  const fs::Context* ctx_;
  // Three states: empty if what() was never called, otherwise the context's done() at that moment.
  std::optional<bool>* done_;
};

TEST(AbnormalEndTest, ContextIsCancelledBeforeTheFailureIsReported) {
  std::optional<bool> done;
  fs::Handler handler = [&](const fs::Context& ctx, std::string_view) -> fs::Result {
    EXPECT_FALSE(ctx.done());
    // The address of the context is good just for the duration of invoke, which is enough because
    // the text is read before invoke returns. The deadline is an hour off, so a true done() can
    // come from cancellation alone.
    throw Probe(&ctx, &done);
  };
  InvocationResponse response = fs::invoke(base(), handler, make_request());
  ASSERT_NE(response.error, nullptr);
  EXPECT_EQ(response.error->message, "probe");
  EXPECT_EQ(response.error->type, "Probe");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

TEST(InvokeTest, GreetingPathAllocatesNothing) {
  // Handler and request are built before counting starts, so their own allocations do not appear
  // in the result.
  const fs::Handler greet = fs::make_handler([] {});
  const InvocationRequest request = make_request();
  for (int i = 0; i < 40; ++i) fs::invoke(base(), greet, request);  // warm the trace buffers
  test_support::reset_allocation_count();
  test_support::count_allocations(true);
  ::operator delete(::operator new(16));  // a counter that misses this would prove nothing
  ASSERT_EQ(test_support::allocations_counted(), 1u);
  test_support::reset_allocation_count();
  // Outcomes are gathered in a flag instead of being checked in the loop, which keeps the test
  // framework's own allocations out of the count. The responses are created and destroyed inside
  // the loop, so their cost is included.
  bool all_null = true;
  for (int i = 0; i < 10; ++i) {
    InvocationResponse response = fs::invoke(base(), greet, request);
    all_null = all_null && response.payload == "null" && response.error == nullptr;
  }
  // Counting stops before the expectations run, since those may allocate.
  test_support::count_allocations(false);
  EXPECT_TRUE(all_null);
  EXPECT_EQ(test_support::allocations_counted(), 0u);
}

}  // namespace
