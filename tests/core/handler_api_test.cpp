// The handler interface as a user's own function meets it: every shape make_handler adapts, and
// the README's example handler, run through invoke.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/invocation.h"
#include "function_service/handler.h"

namespace {

using namespace function_service;

const Context& base() {
  static const Context context;
  return context;
}

// The README's example, verbatim.
Result handle(const Context& ctx, std::string_view payload) {
  const FunctionContext* facts =
      ctx.function_context();  // request ID, ARN, identity, client context
  if (payload.empty()) return HandlerError{"empty event", "BadRequest"};
  return boost::json::value{{"requestId", facts->request_id}, {"bytes", payload.size()}};
}

std::string outcome(const InvocationResponse& r) {
  if (r.error) return "error " + r.error->type + ": " + r.error->message;
  return r.payload;
}

TEST(HandlerApi, ReadmeExample) {
  InvocationRequest request;
  request.request_id = "id-1";
  request.payload = "{\"a\":1}";
  EXPECT_EQ(outcome(invoke(base(), handle, request)), R"({"requestId":"id-1","bytes":7})");
  request.payload = "";
  EXPECT_EQ(outcome(invoke(base(), handle, request)), "error BadRequest: empty event");
}

TEST(HandlerApi, MakeHandlerAdaptsEveryShape) {
  struct Case {
    const char* name;
    Handler handler;
    std::string expected;
  } cases[] = {
      {"f()", make_handler([] {}), "null"},
      {"f() -> json", make_handler([] { return boost::json::value(42); }), "42"},
      {"f(payload)", make_handler([](std::string_view p) { return boost::json::value(p); }),
       R"("\u003cp\u003e")"},
      {"f(ctx, payload) -> void", make_handler([](const Context&, std::string_view) {}), "null"},
      {"f(ctx, payload) -> trace", make_handler([](const Context& ctx, std::string_view) {
         return boost::json::value(ctx.value("x-amzn-trace-id"));
       }),
       "\"Root=1\""},
      {"f() -> HandlerError", make_handler([] {
         return HandlerError{"no", "app::errors::Denied"};
       }),
       "error Denied: no"},
      {"f() -> Result()", make_handler([] { return Result(); }), "null"},
  };
  InvocationRequest request;
  request.payload = "<p>";
  request.x_amzn_trace_id = "Root=1";
  for (const Case& c : cases)
    EXPECT_EQ(outcome(invoke(base(), c.handler, request)), c.expected) << c.name;
}

TEST(HandlerApi, ContextCarriesTheDeadlineAndEndsWithTheInvocation) {
  const Context* seen = nullptr;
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
  EXPECT_EQ(deadline->time_since_epoch(),
            std::chrono::seconds(4102444800) + std::chrono::nanoseconds(5));
  EXPECT_FALSE(base().done()) << "the base context is never cancelled";
}

}  // namespace
