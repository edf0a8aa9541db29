// The handler interface as a user's own function meets it: every shape make_handler adapts, the
// callables it refuses, the context and function facts a handler reads, the start forms, and
// the README's example handler, run through invoke.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/function_info_env.h"
#include "core/invocation.h"
#include "function_service/function_info.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"
#include "tests/support/env_scope.h"
#include "tests/support/scripted_server.h"
#include "tests/support/small_stack.h"

namespace {

using namespace function_service;
using test_support::EnvScope;

// Built on first use and kept until the process exits, so a context that invoke derives from it
// has a live parent. It carries no deadline and is not cancelled, which RemainingTime and the
// deadline test depend on.
const Context& base() {
  static const Context context;
  return context;
}

// The README's example, verbatim.
Result handle(const Context& ctx, const boost::json::value& event) {
  // Points at the facts invoke attaches to the context it passes in. The return below dereferences
  // it, so this handler has to be run through invoke or start, not called with a bare context such
  // as base().
  const FunctionContext* invocation = ctx.function_context();  // request ID, ARN, identity, ...
  const boost::json::object* order = event.if_object();
  // if_object gives null for an event of another kind, such as 42 or an array, so the null test
  // has to come before contains. Both failures give the same error.
  if (order == nullptr || !order->contains("item")) {
    return HandlerError{"the event names no item", "BadRequest"};
  }
  log_line("order for " + boost::json::serialize(order->at("item")));
  // Boost.JSON turns a brace list made up of string-and-value pairs into an object and keeps the
  // order given, which is why ReadmeExample can compare the serialized text as a whole.
  return boost::json::value{{"requestId", invocation->request_id},
                            {"item", order->at("item")},
                            {"function", function_info().name}};
}

// Folds a response into one string, so a table can hold successes and failures in a single
// expected column. An error of type Denied with message "no" reads "error Denied: no"; a success
// reads as its payload, for example "null".
std::string outcome(const InvocationResponse& r) {
  if (r.error) return "error " + r.error->type + ": " + r.error->message;
  return r.payload;
}

// Leaves the message out, for cases where the wording comes from the JSON parser and is not what
// the test is about.
std::string outcome_type(const InvocationResponse& r) {
  return r.error ? "error " + r.error->type : r.payload;
}

// One request is reused with three payloads. The function name in the first result is empty
// because nothing in this process went through start; StartForms covers the name being filled in.
TEST(HandlerApi, ReadmeExample) {
  InvocationRequest request;
  request.request_id = "id-1";
  request.payload = R"({"item":"tea"})";
  const Handler readme = make_handler(handle);
  EXPECT_EQ(outcome(invoke(base(), readme, request)),
            R"({"requestId":"id-1","item":"tea","function":""})");
  request.payload = "{}";
  EXPECT_EQ(outcome(invoke(base(), readme, request)), "error BadRequest: the event names no item");
  // Bare letters are not JSON, so this fails while the event is parsed, before handle could give
  // its own BadRequest.
  request.payload = "tea";
  EXPECT_EQ(outcome_type(invoke(base(), readme, request)), "error Runtime.InvalidEvent");
}

enum class Level { kFirst, kSecond };

// The expected text is in the form outcome() writes, so an error case starts with "error ".
struct ShapeCase {
  const char* name;
  Handler handler;
  std::string expected;
};

// Runs the whole table with one payload and a fixed trace ID, "Root=1", which the context-reading
// cases give back. The case name is streamed into the failure text, since all rows share one
// assertion.
void expect_outcomes(const ShapeCase* cases, std::size_t count, std::string_view payload) {
  InvocationRequest request;
  request.payload = payload;
  request.x_amzn_trace_id = "Root=1";
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(outcome(invoke(base(), cases[i].handler, request)), cases[i].expected)
        << cases[i].name;
  }
}

TEST(HandlerApi, MakeHandlerAdaptsEveryShape) {
  const ShapeCase cases[] = {
      {"f()", make_handler([] {}), "null"},
      {"f() -> json", make_handler([] { return boost::json::value(42); }), "42"},
      {"f(payload)", make_handler([](std::string_view p) { return boost::json::value(p); }),
       R"("\u003cp\u003e")"},
      {"f(ctx, payload) -> void", make_handler([](const Context&, std::string_view) {}), "null"},
      {"f(ctx, payload) -> trace", make_handler([](const Context& ctx, std::string_view) {
         // invoke stores the request's trace ID in the context under this key, so the handler gets
         // back the "Root=1" that expect_outcomes set.
         return boost::json::value(ctx.value("x-amzn-trace-id"));
       }),
       "\"Root=1\""},
      {"f() -> HandlerError", make_handler([] {
         // The error type is cut to its last name on the way out: "app::errors::Denied" is
         // reported as "Denied".
         return HandlerError{"no", "app::errors::Denied"};
       }),
       "error Denied: no"},
      {"f() -> Result()", make_handler([] { return Result(); }), "null"},
      {"f() -> int", make_handler([] { return 7; }), "7"},
      {"f() -> negative long", make_handler([] { return -9000000000L; }), "-9000000000"},
      {"f() -> unsigned", make_handler([] { return 18446744073709551615ULL; }),
       "18446744073709551615"},
      {"f() -> bool", make_handler([] { return true; }), "true"},
      {"f() -> double", make_handler([] { return 0.5; }), "0.5"},
      {"f() -> std::string", make_handler([] { return std::string("a<b"); }), R"("a\u003cb")"},
      {"f() -> string_view", make_handler([] { return std::string_view("sv"); }), "\"sv\""},
      {"f() -> literal", make_handler([] { return "lit"; }), "\"lit\""},
      {"f() -> null char pointer", make_handler([]() -> const char* { return nullptr; }), "null"},
      {"f() -> json object", make_handler([] {
         return boost::json::object{{"k", 1}};
       }),
       R"({"k":1})"},
      {"mutable f()", make_handler([calls = 0]() mutable { return ++calls; }), "1"},
      {"f(payload) -> size", make_handler([](std::string_view p) { return p.size(); }), "3"},
  };
  // Not JSON: the shapes that take the bytes never look.
  expect_outcomes(cases, std::size(cases), "<p>");
}

// `return x;` in a handler declared to return Result gives what returning x itself gives.
TEST(HandlerApi, ResultConvertsFromEveryListedResult) {
  // `return x;` needs an implicit conversion, and that is what is_convertible tests. The array of
  // 8 is the type of the literal "woke up" used below: seven letters and the closing NUL.
  static_assert(std::is_convertible_v<const char(&)[8], Result>);
  static_assert(std::is_convertible_v<boost::json::object, Result>);
  static_assert(std::is_convertible_v<const boost::json::array&, Result>);
  static_assert(std::is_convertible_v<boost::json::string, Result>);
  static_assert(std::is_convertible_v<unsigned char, Result>);
  // An int pointer converts to bool in C++, so without a constraint it could slip through as true.
  // The refusals have to hold at compile time, because at run time such a result would look like
  // an ordinary value.
  static_assert(!std::is_convertible_v<int*, Result>);
  static_assert(!std::is_convertible_v<std::vector<int>, Result>);
  static_assert(!std::is_convertible_v<std::nullptr_t, Result>);
  // These three locals are captured by reference in the handlers below, so they have to be
  // declared before the table and live as long as it does.
  const boost::json::array list = {1, "two"};
  const std::string text = "a<b";
  // A writable array, so that returning it yields char* and not const char*; the two are separate
  // cases.
  char buffer[] = "buf";
  // No expected text is written here: the handler that returns the value with its own type
  // supplies it. The test therefore shows that the two agree, while the table in
  // MakeHandlerAdaptsEveryShape pins down the text itself.
  const struct {
    const char* name;
    Handler as_result;  // returns the value as Result
    Handler as_itself;  // returns the value with its own type
  } cases[] = {
      {"literal", make_handler([]() -> Result { return "woke up"; }),
       make_handler([] { return "woke up"; })},
      {"const char*", make_handler([]() -> Result { return static_cast<const char*>("p"); }),
       make_handler([] { return static_cast<const char*>("p"); })},
      {"null const char*",
       make_handler([]() -> Result { return static_cast<const char*>(nullptr); }),
       make_handler([] { return static_cast<const char*>(nullptr); })},
      {"char*", make_handler([&]() -> Result { return buffer; }),
       make_handler([&]() -> char* { return buffer; })},
      {"std::string", make_handler([&]() -> Result { return text; }),
       make_handler([&] { return text; })},
      {"string_view", make_handler([]() -> Result { return std::string_view("sv"); }),
       make_handler([] { return std::string_view("sv"); })},
      {"json object", make_handler([]() -> Result {
         return boost::json::object{{"k", 1}};
       }),
       make_handler([] {
         return boost::json::object{{"k", 1}};
       })},
      {"json array", make_handler([&]() -> Result { return list; }),
       make_handler([&] { return list; })},
      {"json string", make_handler([]() -> Result { return boost::json::string("s"); }),
       make_handler([] { return boost::json::string("s"); })},
      {"json value", make_handler([]() -> Result { return boost::json::value(nullptr); }),
       make_handler([] { return boost::json::value(nullptr); })},
      {"bool", make_handler([]() -> Result { return false; }), make_handler([] { return false; })},
      {"int", make_handler([]() -> Result { return -7; }), make_handler([] { return -7; })},
      {"unsigned long long", make_handler([]() -> Result { return 18446744073709551615ULL; }),
       make_handler([] { return 18446744073709551615ULL; })},
      {"double", make_handler([]() -> Result { return 0.25; }), make_handler([] { return 0.25; })},
      {"HandlerError", make_handler([]() -> Result {
         return HandlerError{"no", "x::Denied"};
       }),
       make_handler([] {
         return HandlerError{"no", "x::Denied"};
       })},
  };
  InvocationRequest request;
  request.payload = "{}";
  for (const auto& c : cases) {
    const std::string expected = outcome(invoke(base(), c.as_itself, request));
    EXPECT_EQ(outcome(invoke(base(), c.as_result, request)), expected) << c.name;
  }
  // Held values are kept as given, not reparsed.
  const Result from_text = std::string("{}");
  // An ASSERT, because the next line calls value(), which needs a value to be there.
  ASSERT_TRUE(from_text.has_value());
  EXPECT_TRUE(from_text.value().is_string());
  const Result copy = from_text;
  // Building a json::value from "{}" gives a string of two characters, not an empty object, so
  // this equality also shows that the copy kept the string kind.
  EXPECT_EQ(copy.value(), boost::json::value("{}"));
}

// These handlers take the parsed event, so the payload has to be valid JSON here, unlike in the
// table above. The lambdas have no declared return type and so return e.at("n") as a copy, which
// outlives an event taken by value. The last row gives handle an event without "item" and gets its
// own error back.
TEST(HandlerApi, MakeHandlerAdaptsEveryEventShape) {
  const ShapeCase cases[] = {
      {"f(event)", make_handler([](const boost::json::value& e) { return e.at("n"); }), "1"},
      {"f(event) by value", make_handler([](boost::json::value e) { return e.at("n"); }), "1"},
      {"f(ctx, event)", make_handler([](const Context& ctx, const boost::json::value& e) {
         return boost::json::value{{"n", e.at("n")}, {"trace", ctx.value("x-amzn-trace-id")}};
       }),
       R"({"n":1,"trace":"Root=1"})"},
      {"f(event) -> void", make_handler([](const boost::json::value&) {}), "null"},
      {"f(event) -> string",
       make_handler([](const boost::json::value& e) { return std::string(e.at("s").as_string()); }),
       "\"text\""},
      {"plain function", make_handler(handle), "error BadRequest: the event names no item"},
  };
  expect_outcomes(cases, std::size(cases), R"({"n":1,"s":"text"})");
}

// Builds arrays nested exactly `depth` deep: 2 gives "[[]]". A depth of 0 gives an empty text,
// which is not JSON.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Events a handler taking parsed JSON cannot be given are reported, and the handler not called.
TEST(HandlerApi, EventsThatAreNotJson) {
  // The two nesting rows stand on either side of the limit: kMaxEventDepth levels are accepted and
  // one more is refused. A string holding a byte that is not UTF-8 still counts as a valid event.
  const struct {
    const char* name;
    std::string payload;
    bool handled;
  } cases[] = {
      {"object", R"({"a":[1,2,{"b":null}]})", true},
      {"scalar", "42", true},
      {"white space around", " \n\"x\"\t", true},
      {"invalid utf-8 in a string", "\"\xff\"", true},
      {"deepest allowed", nested_arrays(static_cast<int>(kMaxEventDepth)), true},
      {"empty", "", false},
      {"only white space", "  ", false},
      {"not json", "hello", false},
      {"cut off", R"({"a":)", false},
      {"trailing garbage", "{} {}", false},
      {"too deep", nested_arrays(static_cast<int>(kMaxEventDepth) + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter and the handler are made anew for each row, so the count compared below belongs
    // to one invocation.
    int calls = 0;
    const Handler h = make_handler([&](const boost::json::value&) { ++calls; });
    InvocationRequest request;
    request.payload = c.payload;
    // Starts empty and is filled inside the callback, so the assertion after it would notice a
    // callback that did not run.
    std::optional<InvocationResponse> response;
    // Handlers run on small stacks over the RPC transport; deep events must not overflow one.
    test_support::on_small_stack([&] { response = invoke(base(), h, request); });
    ASSERT_TRUE(response);
    // Checked for accepted and refused events alike: a refusal has to happen before the handler is
    // called, not after.
    EXPECT_EQ(calls, c.handled ? 1 : 0);
    if (c.handled) {
      EXPECT_EQ(outcome(*response), "null");
      continue;
    }
    ASSERT_NE(response->error, nullptr);
    EXPECT_EQ(response->error->type, "Runtime.InvalidEvent");
    // rfind with start position 0 can match only at the very beginning, which makes this a test
    // for a prefix. What follows the prefix is the parser's own wording and is left open.
    EXPECT_EQ(response->error->message.rfind("failed to parse the event as json: ", 0), 0u)
        << response->error->message;
    // A bad event fails one invocation and the process carries on, unlike an exception that leaves
    // a handler, which sets should_exit.
    EXPECT_FALSE(response->error->should_exit);
  }
}

// The handler copies out what it reads, and `seen` is later only compared with null. The context
// belongs to the invocation, so it must not be dereferenced after invoke has returned.
TEST(HandlerApi, ContextCarriesTheDeadlineAndEndsWithTheInvocation) {
  const Context* seen = nullptr;
  // Starts as true so that a handler that is never called fails the EXPECT_FALSE below.
  bool done_inside = true;
  std::optional<Context::Clock::time_point> deadline;
  Handler h = make_handler([&](const Context& ctx, std::string_view) {
    seen = &ctx;
    done_inside = ctx.done();
    deadline = ctx.deadline();
  });
  InvocationRequest request;
  request.deadline = {4102444800, 5};  // 2100-01-01, well ahead
  invoke(base(), h, request);
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(done_inside);
  ASSERT_TRUE(deadline.has_value());
  // Compared down to the 5 nanoseconds, so a deadline rounded to whole seconds on the way would
  // fail.
  EXPECT_EQ(deadline->time_since_epoch(),
            std::chrono::seconds(4102444800) + std::chrono::nanoseconds(5));
  EXPECT_FALSE(base().done()) << "the base context is never cancelled";
}

TEST(HandlerApi, RemainingTime) {
  using Clock = Context::Clock;
  // The largest duration stands for "no limit", so a caller can compare remaining time with what
  // it needs without first asking whether there is a deadline.
  EXPECT_EQ(base().remaining_time(), Clock::duration::max()) << "no deadline";
  // The last offset is longer than the time since 1970, so that deadline falls before the clock's
  // epoch and its count is negative.
  const struct {
    const char* name;
    std::chrono::seconds from_now;
  } cases[] = {{"ahead", std::chrono::seconds(3600)},
               {"passed", std::chrono::seconds(-3600)},
               {"long passed", std::chrono::seconds(-4102444800)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point deadline = Clock::now() + c.from_now;
    const Context ctx(base(), deadline);
    // The clock is read on both sides of the call. remaining_time reads it somewhere in between,
    // so its answer lies between deadline - after and deadline - before; comparing with one exact
    // value would depend on timing.
    const Clock::time_point before = Clock::now();
    const Clock::duration left = ctx.remaining_time();
    const Clock::time_point after = Clock::now();
    if (c.from_now.count() < 0) {
      // A passed deadline gives exactly zero, not a negative duration.
      EXPECT_EQ(left, Clock::duration::zero());
    } else {
      EXPECT_LE(left, deadline - before);
      EXPECT_GE(left, deadline - after);
    }
    // A child sees its parent's earlier deadline.
    const Context child(ctx, deadline + std::chrono::hours(1));
    // The child asked for an hour more but is held to its parent's deadline. The bound uses
    // `before`, read earlier, so it is never tighter than the true remainder; the max covers a
    // passed deadline, where the answer is zero.
    EXPECT_LE(child.remaining_time(), std::max(deadline - before, Clock::duration::zero()));
  }
}

TEST(HandlerApi, FunctionInfoFromTheEnvironment) {
  // A memory size that is not a plain decimal number fitting an int reads as 0, the same as when
  // it is unset. Even "+128" is refused, although common number parsers take a leading plus.
  const struct {
    const char* name;
    const char* memory;  // null: unset
    int memory_size_mb;
  } cases[] = {
      {"set", "1024", 1024},           {"unset", nullptr, 0}, {"empty", "", 0},
      {"not a number", "1G", 0},       {"negative", "-1", 0}, {"signed", "+128", 0},
      {"too large", "99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env{{"AWS_LAMBDA_FUNCTION_NAME", "orders"},
                 {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
                 {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", c.memory},
                 {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/orders"},
                 {"AWS_LAMBDA_LOG_STREAM_NAME", "2026/12/21/[$LATEST]abc"}};
    const FunctionInfo info = function_info_from_environment();
    EXPECT_EQ(info.name, "orders");
    EXPECT_EQ(info.version, "$LATEST");
    EXPECT_EQ(info.memory_size_mb, c.memory_size_mb);
    EXPECT_EQ(info.log_group_name, "/aws/lambda/orders");
    EXPECT_EQ(info.log_stream_name, "2026/12/21/[$LATEST]abc");
  }
  EnvScope none{{"AWS_LAMBDA_FUNCTION_NAME", nullptr},
                {"AWS_LAMBDA_FUNCTION_VERSION", nullptr},
                {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", nullptr},
                {"AWS_LAMBDA_LOG_GROUP_NAME", nullptr},
                {"AWS_LAMBDA_LOG_STREAM_NAME", nullptr}};
  const FunctionInfo empty = function_info_from_environment();
  // Joining the four strings checks them at once, since the result is empty only if all of them
  // are.
  EXPECT_EQ(empty.name + empty.version + empty.log_group_name + empty.log_stream_name, "");
  EXPECT_EQ(empty.memory_size_mb, 0);
}

// The worker count comes from a positive decimal number; anything else runs the single loop,
// and a count above the cap runs the cap, each with one complaint.
TEST(FunctionInfo, MaxConcurrencyIsAPositiveDecimalNumberUpToTheCap) {
  // Unset and empty both mean one worker and bring no complaint. Leading zeros do not switch to
  // octal: "0016" is 16, not 14. The 20-digit number is above the range of 64 bits, so it has to
  // end at the cap instead of wrapping to some small count.
  const int cap = function_service::kMaxConcurrencyCap;
  struct Case {
    const char* value;
    int workers;
    bool complaint;
  } cases[] = {
      {nullptr, 1, false}, {"", 1, false},
      {"1", 1, false},     {"16", 16, false},
      {"0016", 16, false}, {"256", 256, false},
      {"0", 1, true},      {"-4", 1, true},
      {"+4", 1, true},     {" 4", 1, true},
      {"4 ", 1, true},     {"4x", 1, true},
      {"0x10", 1, true},   {"1e3", 1, true},
      {"257", cap, true},  {"99999999999999999999", cap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::string complaints;
    EXPECT_EQ(function_service::max_concurrency_from(c.value, &complaints), c.workers);
    EXPECT_EQ(complaints.empty(), !c.complaint) << complaints;
    if (c.complaint) {
      // One newline means one complaint line, however the value was wrong.
      EXPECT_EQ(std::count(complaints.begin(), complaints.end(), '\n'), 1) << complaints;
      EXPECT_TRUE(complaints.starts_with("AWS_LAMBDA_MAX_CONCURRENCY \"")) << complaints;
    }
  }
  // The rows above call the parser directly; this goes through the environment, to show that the
  // variable reaches max_concurrency.
  EnvScope env{{"AWS_LAMBDA_MAX_CONCURRENCY", "8"}};
  EXPECT_EQ(function_info_from_environment().max_concurrency, 8);
}

// What the service saw of one invocation served by a function that a child process starts.
struct Served {
  std::string target;  // of the report
  std::string body;
  // Stays -1 if the pipe could not be made, and is set to -1 if a signal ended the child, so
  // neither passes for an exit code.
  int exit_status = -1;
};

// Forks (while this process has one thread) a child that waits for the service's address,
// then runs `start_function`, which never returns. The service hands out one invocation of
// `event`, takes the report and then refuses the next poll, which ends the child.
Served serve_one_invocation(const std::function<void()>& start_function, std::string event) {
  // Carries the address to the child. The fork has to come before the service starts, while this
  // process has one thread, yet the address is known only once the service is up.
  int address_pipe[2];
  if (pipe(address_pipe) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    // With its own copy of the write end closed, the child's read sees end of file if the parent
    // goes away without sending an address.
    close(address_pipe[1]);
    // Zero-filled and read one byte short of its size, so the text always ends in a NUL, as setenv
    // needs.
    std::array<char, 64> address{};
    ssize_t n = read(address_pipe[0], address.data(), address.size() - 1);
    // Codes 2 and 3 mark failures of this set-up, apart from the 1 that StartForms expects. _exit
    // leaves at once, without running the exit handlers inherited from the test process.
    if (n <= 0) _exit(2);
    // The variables have to be in place before start_function runs, because start reads them on
    // its way up.
    setenv("AWS_LAMBDA_RUNTIME_API", address.data(), 1);
    unsetenv("_LAMBDA_SERVER_PORT");
    setenv("AWS_LAMBDA_FUNCTION_NAME", "started-function", 1);
    start_function();
    _exit(3);  // start never returns
  }
  close(address_pipe[0]);
  Served served;
  {
    // Two steps answer two requests: the poll gets the event, the report gets 202. The next poll
    // finds no step left. The deadline is the same far-off instant as in the deadline test, here
    // in milliseconds.
    test_support::ScriptedServer service(
        {test_support::Step::Reply(200,
                                   {{"Lambda-Runtime-Aws-Request-Id", "req-1"},
                                    {"Lambda-Runtime-Deadline-Ms", "4102444800000"}},
                                   event),
         test_support::Step::Reply(202)});
    const std::string address = service.address();
    (void)!write(address_pipe[1], address.data(), address.size());
    close(address_pipe[1]);
    int status = 0;
    // Waits inside the service's scope, so the service stays up until the child has ended and the
    // report has surely arrived before it is read.
    waitpid(child, &status, 0);
    served.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Request 0 was the poll that fetched the event, so the report is request 1.
    const test_support::RecordedRequest report = service.request(1);
    served.target = report.target;
    served.body = report.body;
  }
  return served;
}

// Puts the function name into the result so that the body shows whether start had read the
// environment before the first event was handled.
Result echo_item(const boost::json::value& event) {
  return boost::json::value{{"item", event.at("item")}, {"function", function_info().name}};
}

TEST(HandlerApi, StartForms) {
  // "req-1" is the request ID from the scripted header. A result goes to /response under it and a
  // failure to /error.
  const std::string response = "/2018-06-01/runtime/invocation/req-1/response";
  const std::string error = "/2018-06-01/runtime/invocation/req-1/error";
  // `target` is the path the report must be sent to and `body` its exact text. The int case gives
  // 5, the length of "12345", which shows that a payload handler gets the raw text and not a
  // parsed number.
  const struct {
    const char* name;
    std::function<void()> start_function;
    std::string event;
    std::string target;
    std::string body;
  } cases[] = {
      {"start(f) with a JSON event, function info read at start-up", [] { start(echo_item); },
       R"({"item":"tea"})", response, R"({"item":"tea","function":"started-function"})"},
      {"start(f) with an event that is not JSON", [] { start(echo_item); }, "tea", error,
       R"({"errorMessage":"failed to parse the event as json: syntax error","errorType":)"
       R"("Runtime.InvalidEvent"})"},
      {"start(lambda returning an int)", [] { start([](std::string_view p) { return p.size(); }); },
       "12345", response, "5"},
      {"start(base, f)",
       [] {
         static const Context own_base;
         start(own_base, [] { return "from base"; });
       },
       "{}", response, "\"from base\""},
      {"start(Handler)",
       [] {
         // Assigned to Handler directly, without make_handler, so it has the full signature and
         // returns a Result itself.
         const Handler h = [](const Context&, std::string_view) { return Result(); };
         start(h);
       },
       "{}", response, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve_one_invocation(c.start_function, c.event);
    EXPECT_EQ(served.target, c.target);
    EXPECT_EQ(served.body, c.body);
    EXPECT_EQ(served.exit_status, 1) << "the refused poll ends the process";
  }
}

// Callables make_handler refuses, told apart by the compiler's message.
TEST(HandlerApi, UnsupportedCallablesFailToCompile) {
  // shape() answers without calling make_handler, so refused signatures can be listed here and
  // this test still compiles. A context alone is refused, and so is a json::object parameter,
  // since an event may be of another kind.
  static_assert(handler_detail::shape<void (*)(int)>() == handler_detail::Shape::kNone);
  static_assert(handler_detail::shape<void (*)(const Context&)>() == handler_detail::Shape::kNone);
  static_assert(handler_detail::shape<void (*)(const Context&, std::string_view, int)>() ==
                handler_detail::Shape::kNone);
  static_assert(handler_detail::shape<void (*)(const std::string&)>() ==
                handler_detail::Shape::kNone);
  static_assert(handler_detail::shape<void (*)(boost::json::object)>() ==
                handler_detail::Shape::kNone);
  static_assert(handler_detail::shape<void (*)(std::string_view)>() ==
                handler_detail::Shape::kPayload);
  static_assert(handler_detail::shape<void (*)(const boost::json::value&)>() ==
                handler_detail::Shape::kEvent);
  // The same three types that ResultConvertsFromEveryListedResult shows do not convert to Result,
  // so both routes to a result agree.
  static_assert(!handler_detail::is_result_like<int*>());
  static_assert(!handler_detail::is_result_like<std::vector<int>>());
  static_assert(!handler_detail::is_result_like<std::nullptr_t>());

  const std::string source = __FILE__;
  // Takes the source root from this file's own path: "/src/tests/core/handler_api_test.cpp" gives
  // "/src". The compiler therefore has to be given a path with a directory in front of tests.
  const std::string root = source.substr(0, source.rfind("/tests/core/"));
  // The control row has to compile. It shows that the command and the include path work, so a
  // failure in the other rows is down to the callable.
  const struct {
    const char* name;
    const char* callable;
    const char* message;  // null: compiles
  } cases[] = {
      {"accepted, as a control", "[](std::string_view) { return 1; }", nullptr},
      {"wrong argument", "[](int) {}", "a handler is callable as f(), f(payload)"},
      {"too many arguments", "[](const Context&, std::string_view, int) {}",
       "a handler is callable as f(), f(payload)"},
      {"pointer result", "[] { static int i; return &i; }", "a handler returns void"},
      {"container result", "[] { return std::vector<int>{1}; }", "a handler returns void"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A writable array, because mkstemps writes the chosen name over the six X's. The 4 is the
    // length of ".cpp", a suffix the compiler needs to take the file as C++.
    char path[] = "/tmp/handler_shape_XXXXXX.cpp";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    // The unnamed stream is closed at the end of this statement, so the source is on disk before
    // the compiler starts.
    std::ofstream(path) << "#include <vector>\n#include \"function_service/handler.h\"\n"
                        << "using namespace function_service;\n"
                        << "Handler h = make_handler(" << c.callable << ");\n";
    // Templates are still instantiated with -fsyntax-only, so static assertions fire while no
    // object file is written. popen gives back standard output alone, hence the redirection of the
    // compiler's errors.
    const std::string command =
        "c++ -std=c++20 -fsyntax-only -I" + root + "/function_service/include " + path + " 2>&1";
    std::string output;
    FILE* compiler = popen(command.c_str(), "r");
    ASSERT_NE(compiler, nullptr);
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, compiler)) > 0) output.append(buf, n);
    // Waits for the compiler to end; the source is removed after that, when nothing reads it any
    // more.
    const int status = pclose(compiler);
    unlink(path);
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << output;
    } else {
      EXPECT_NE(status, 0);
      // A nonzero status could come from some other error, so the text has to hold the library's
      // own message as well.
      EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
  }
}

}  // namespace
