// Handlers run in-process as the runtime runs them: every shape, what the runtime would post
// (result, error document, streamed pieces and a function URL's head), and the context's facts.
#include "function_service/testing/invoke.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <string>

#include "function_service/events/http.h"
#include "function_service/events/sqs.h"

namespace function_service {
namespace {

// Runs handlers of many signatures through test::invoke and test::invoke_handler and compares the
// Outcome with what is expected. The first test walks a table whose rows pair a handler and an
// event with a payload or an error document; the others cover an escaping exception, handlers that
// write to a ResponseWriter, and a context built from Facts. fail_odd, a typed handler in that
// table, reports the messages whose body has an odd length, so of the bodies "odd" and "ev" it
// names just message a.
events::SqsBatchResponse fail_odd(const events::SqsEvent& event, const Context&) {
  events::SqsBatchResponse response;
  for (const events::SqsMessage& m : event.records) {
    if ((m.body.size() % 2) == 1) response.fail(m.message_id);
  }
  return response;
}

TEST(TestingInvoke, EveryShapeGivesWhatTheRuntimePosts) {
  const char* sqs = R"({"Records":[{"messageId":"a","body":"odd"},{"messageId":"b","body":"ev"}]})";
  const struct {
    const char* name;
    Handler handler;
    const char* event;
    // Compared as parsed JSON. Empty marks a row that expects an error, and then no payload is
    // looked at.
    const char* payload;
    // Compared as exact text. Empty means success, so this field also decides the expected ok().
    const char* error_document;
  } cases[] = {
      {"f()", make_handler([] { return 1; }), "{}", "1", ""},
      {"f(payload)", make_handler([](std::string_view p) { return std::string(p); }), R"("x")",
       R"("\"x\"")", ""},
      {"f(ctx, event)", make_handler([](const Context& ctx, const boost::json::value& e) {
         // The id is the one set in facts below, hence "req-1", and the event is nested as parsed
         // JSON rather than as a string.
         return boost::json::value{{"id", ctx.function_context()->request_id}, {"e", e}};
       }),
       "[1]", R"({"id":"req-1","e":[1]})", ""},
      {"f(event) refused", make_handler([](const boost::json::value&) {}), "{", "",
       R"({"errorMessage":"failed to parse the event as json: incomplete JSON","errorType":"Runtime.InvalidEvent"})"},
      {"f(typed)", make_handler([](const events::SqsEvent& e) { return e.records.size(); }), sqs,
       "2", ""},
      {"f(typed, ctx)", make_handler(fail_odd), sqs,
       R"({"batchItemFailures":[{"itemIdentifier":"a"}]})", ""},
      {"f(typed) refused", make_handler(fail_odd), R"({"Records":[{"body":"x"}]})", "",
       R"({"errorMessage":"the event is not an SQS event: Records[0].messageId is missing",)"
       R"("errorType":"Runtime.InvalidEvent"})"},
      {"f(ctx, typed) -> http", make_handler([](const Context&, const events::HttpRequest& r) {
         // The answer follows the kind of request: this event with httpMethod at the top gets
         // multiValueHeaders, and a method is all that its body needs.
         return r.respond(200).text(std::string(r.method()));
       }),
       R"({"httpMethod":"PUT","path":"/"})",
       R"({"statusCode":200,"multiValueHeaders":{"content-type":["text/plain; charset=utf-8"]},)"
       R"("body":"PUT","isBase64Encoded":false})",
       ""},
      {"error", make_handler([]() -> Result {
         // The qualifier is dropped on the way out: "app::NotFound" is reported as errorType
         // "NotFound".
         return HandlerError{"no", "app::NotFound"};
       }),
       "{}", "", R"({"errorMessage":"no","errorType":"NotFound"})"},
  };
  test::Facts facts;
  facts.request_id = "req-1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Outcome out = test::invoke_handler(c.handler, c.event, facts);
    // Parsing both sides leaves spacing and the order of members out of the comparison.
    if (*c.payload != '\0') {
      EXPECT_EQ(out.json(), boost::json::parse(c.payload));
    }
    EXPECT_EQ(out.error_document, c.error_document);
    EXPECT_EQ(out.ok(), *c.error_document == '\0');
    EXPECT_FALSE(out.streamed);
    // A returned error or a refused event does not ask the process to end; an escaping exception
    // does, as the next test shows.
    EXPECT_FALSE(out.should_exit);
  }
}

TEST(TestingInvoke, EscapingExceptionReportedWithItsThrowSite) {
  // The return type is spelled out because a body that just throws would be deduced as returning
  // void.
  const test::Outcome out = test::invoke(
      [](std::string_view) -> Result { throw std::runtime_error("disk on fire"); }, "{}");
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.error_type, "runtime_error");
  EXPECT_EQ(out.error_message, "disk on fire");
  EXPECT_TRUE(out.should_exit);
  // Just the start of the trace is searched for, since the paths in it depend on the build.
  EXPECT_NE(out.error_document.find(R"("stackTrace":[{"path":)"), std::string::npos)
      << out.error_document;
}

TEST(TestingInvoke, StreamingHandlersGiveTheirPiecesAndHead) {
  const test::Outcome pieces = test::invoke(
      [](std::string_view, ResponseWriter& out) {
        out.set_content_type("text/plain");
        out.write("one ");
        out.flush();
        out.write("two");
      },
      "{}");
  EXPECT_TRUE(pieces.ok());
  EXPECT_TRUE(pieces.streamed);
  EXPECT_EQ(pieces.content_type, "text/plain");
  // flush() ends the first piece. The second is delivered when the handler returns, without a
  // flush of its own.
  EXPECT_EQ(pieces.pieces, (std::vector<std::string>{"one ", "two"}));
  EXPECT_EQ(pieces.body, "one two");
  EXPECT_EQ(pieces.payload, "");

  const test::Outcome url = test::invoke(
      [](const events::HttpRequest& request, ResponseWriter& out) {
        request.respond(202).header("x-n", "1").cookie("s=1").text("queued").write_to(out);
      },
      R"({"version":"2.0","routeKey":"$default","rawPath":"/",
          "requestContext":{"requestId":"r","http":{"method":"POST","path":"/"}}})");
  EXPECT_TRUE(url.ok()) << url.error_document;
  // Writing an HTTP response to the stream sets this content type and keeps status and cookies in
  // http_head, apart from the body.
  EXPECT_EQ(url.content_type, "application/vnd.awslambda.http-integration-response");
  ASSERT_TRUE(url.http_head);
  EXPECT_EQ(url.http_head->status_code, 202);
  EXPECT_EQ(url.http_head->cookies, std::vector<std::string>{"s=1"});
  EXPECT_EQ(url.body, "queued");

  const test::Outcome typed = test::invoke(
      [](const Context& ctx, const events::SqsEvent& e, ResponseWriter& out) {
        out.write(ctx.function_context()->request_id);
        out.write(e.records.at(0).body);
      },
      R"({"Records":[{"messageId":"a","body":":body"}]})");
  // No Facts were passed, so the id is the default one; the message body ":body" follows it
  // directly.
  EXPECT_EQ(typed.body, "8f507cfc-a0c4-4b2e-9e2a-6c3e1a0b5d21:body");
  const test::Outcome refused = test::invoke(
      [](const Context&, const events::SqsEvent&, ResponseWriter& out) { out.write("never"); },
      "{}");
  // "{}" has no Records, so the event is refused and the handler's write does not show up.
  EXPECT_FALSE(refused.streamed);
  EXPECT_EQ(refused.error_type, "Runtime.InvalidEvent");

  const test::Outcome failed = test::invoke(
      [](std::string_view, ResponseWriter& out) {
        out.write("part");
        out.flush();
        out.fail("broke", "Stream.Broken");
      },
      "{}");
  EXPECT_TRUE(failed.streamed);
  // A piece flushed before fail() stays delivered, and the error document comes in addition to it.
  EXPECT_EQ(failed.pieces, std::vector<std::string>{"part"});
  EXPECT_EQ(failed.error_document, R"({"errorMessage":"broke","errorType":"Stream.Broken"})");
}

TEST(TestingInvoke, ContextCarriesTheFacts) {
  test::Facts facts;
  facts.invoked_function_arn = "arn:aws:lambda:eu-west-1:123456789012:function:orders";
  facts.trace_id = "Root=1-abc";
  facts.client_context = R"({"Client":{"app_title":"shop"},"custom":{"k":"v"}})";
  facts.cognito_identity_id = "id-1";
  // One hour ahead leaves a minute of slack for the check at the end that more than 59 minutes
  // remain.
  facts.deadline = Context::Clock::now() + std::chrono::hours(1);
  const test::InvocationContext ctx(facts);
  ASSERT_EQ(ctx.error(), "");
  const FunctionContext* fc = ctx.context().function_context();
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->invoked_function_arn, facts.invoked_function_arn);
  EXPECT_EQ(fc->client_context.client.app_title, "shop");
  EXPECT_EQ(fc->client_context.custom.at("k"), "v");
  EXPECT_EQ(fc->identity.identity_id, "id-1");
  EXPECT_EQ(ctx.context().value("x-amzn-trace-id"), "Root=1-abc");
  EXPECT_EQ(ctx.context().deadline(), facts.deadline);

  // An unclosed array is not valid JSON: the context then has a null function_context and says why
  // in error().
  facts.client_context = "[";
  const test::InvocationContext refused(facts);
  EXPECT_EQ(refused.context().function_context(), nullptr);
  EXPECT_NE(refused.error(), "");

  // The same facts reach a handler run through invoke, and the trace header its environment.
  facts.client_context.clear();
  const test::Outcome out = test::invoke(
      [](const Context& ctx, std::string_view) {
        // Read inside the handler, while the invocation is running. A null result is turned into
        // "" below, so an unset variable fails the comparison instead of being dereferenced.
        const char* env = std::getenv("_X_AMZN_TRACE_ID");
        return boost::json::value{{"arn", ctx.function_context()->invoked_function_arn},
                                  {"trace", env != nullptr ? env : ""},
                                  {"left", ctx.remaining_time() > std::chrono::minutes(59)}};
      },
      "{}", facts);
  EXPECT_EQ(out.json(),
            (boost::json::value{
                {"arn", facts.invoked_function_arn}, {"trace", "Root=1-abc"}, {"left", true}}));
}

}  // namespace
}  // namespace function_service
