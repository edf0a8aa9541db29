// The HTTP request view read the same over every HTTP source, and the response builder's shape
// for each source.
#include "function_service/events/http.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace function_service::events {
namespace {

// One request (GET /orders/7?id=7&tag=a&tag=b, X-Trace: t1, cookies a=1 and b=2, body "hi!" as
// base64) as each source delivers it.
const struct {
  // Labels the row in a failure trace. The path parameter check also compares this text with
  // "function url", so renaming that row changes which expectation it gets.
  const char* name;
  // The source the decoder has to work out from the JSON alone. Two rows expect kHttpApi, because
  // a function URL event reads as the same format with a "$default" route.
  HttpSource source;
  const char* json;
} kSources[] = {
    {"http api", HttpSource::kHttpApi, R"({
      "version": "2.0", "routeKey": "GET /orders/{id}", "rawPath": "/orders/7",
      "rawQueryString": "id=7&tag=a&tag=b", "cookies": ["a=1", "b=2"],
      "headers": {"x-trace": "t1", "content-type": "text/plain"},
      "queryStringParameters": {"id": "7", "tag": "a,b"}, "pathParameters": {"id": "7"},
      "requestContext": {"requestId": "r", "http": {"method": "GET", "path": "/orders/7"}},
      "body": "aGkh", "isBase64Encoded": true})"},
    {"function url", HttpSource::kHttpApi, R"({
      "version": "2.0", "routeKey": "$default", "rawPath": "/orders/7",
      "rawQueryString": "id=7&tag=a&tag=b", "cookies": ["a=1", "b=2"],
      "headers": {"x-trace": "t1", "content-type": "text/plain"},
      "queryStringParameters": {"id": "7", "tag": "a,b"}, "pathParameters": null,
      "requestContext": {"requestId": "r", "http": {"method": "GET", "path": "/orders/7"}},
      "body": "aGkh", "isBase64Encoded": true})"},
    {"rest api", HttpSource::kRestApi, R"({
      "resource": "/orders/{id}", "path": "/orders/7", "httpMethod": "GET",
      "headers": {"X-Trace": "t1", "Cookie": "a=1; b=2", "Content-Type": "text/plain"},
      "multiValueHeaders": {"X-Trace": ["t1"], "Cookie": ["a=1; b=2"], "Content-Type": ["text/plain"]},
      "queryStringParameters": {"id": "7", "tag": "b"},
      "multiValueQueryStringParameters": {"id": ["7"], "tag": ["a", "b"]},
      "pathParameters": {"id": "7"}, "requestContext": {"requestId": "r"},
      "body": "aGkh", "isBase64Encoded": true})"},
    {"load balancer", HttpSource::kLoadBalancer, R"({
      "requestContext": {"elb": {"targetGroupArn": "arn:aws:elasticloadbalancing:tg"}},
      "httpMethod": "GET", "path": "/orders/7",
      "multiValueQueryStringParameters": {"id": ["7"], "tag": ["a", "b"]},
      "multiValueHeaders": {"x-trace": ["t1"], "cookie": ["a=1; b=2"], "content-type": ["text/plain"]},
      "body": "aGkh", "isBase64Encoded": true})"},
};

// Json carries the value category: with const value& the call is tried on an lvalue, with plain
// value on a temporary. The concept is false when no from_json overload accepts that argument.
template <class Json>
concept Decodes = requires(Json&& json, HttpRequest& r, std::string& e) {
  // The forward matters: json is a named parameter and so an lvalue, and without it both forms
  // would test the same overload.
  from_json(std::forward<Json>(json), r, e);
};
// A request decoded from a temporary document would point into freed memory.
static_assert(Decodes<const boost::json::value&> && !Decodes<boost::json::value>);

// Runs every row through the same expectations, so a difference between the sources shows up as a
// failure unless one of the two branches below allows for it.
TEST(HttpRequest, OneViewOverEverySource) {
  for (const auto& s : kSources) {
    SCOPED_TRACE(s.name);
    // Kept in a named variable that outlives request, because the decoded request may point into
    // this document.
    const boost::json::value json = boost::json::parse(s.json);
    HttpRequest request;
    std::string error;
    ASSERT_TRUE(from_json(json, request, error)) << error;
    EXPECT_EQ(request.source(), s.source);
    EXPECT_EQ(request.method(), "GET");
    EXPECT_EQ(request.path(), "/orders/7");
    // Lookup ignores case: the rows spell the name "x-trace" or "X-Trace", and neither matches
    // this spelling exactly.
    EXPECT_EQ(request.header("X-TRACE"), "t1");
    EXPECT_EQ(request.header("x-absent"), std::nullopt);
    EXPECT_EQ(request.query("id"), "7");
    EXPECT_EQ(request.query("absent"), std::nullopt);
    EXPECT_EQ(request.cookie("b"), "2");
    // The HTTP API rows deliver cookies as an array, the others as one header "a=1; b=2". Both
    // must give the same two entries in the same order, without the space after the semicolon.
    EXPECT_EQ(request.cookies(), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(request.body(), "hi!");
    EXPECT_TRUE(request.body_was_base64());
    // An HTTP API event has just "a,b" in its parameter map, and the view returns that as a single
    // value instead of splitting it. The other sources list each value, so two come back.
    if (s.source == HttpSource::kHttpApi) {
      EXPECT_EQ(request.query_values("tag"), std::vector<std::string>{"a,b"});  // joined by the API
    } else {
      EXPECT_EQ(request.query_values("tag"), (std::vector<std::string>{"a", "b"}));
    }
    // The function URL row has a null pathParameters and the load balancer row has no such member;
    // both must read as an absent parameter and not as a decoding error. The string_view makes
    // this a comparison of text, not of pointers.
    if (std::string_view(s.name) == "function url" || s.source == HttpSource::kLoadBalancer) {
      EXPECT_EQ(request.path_parameter("id"), std::nullopt);
    } else {
      EXPECT_EQ(request.path_parameter("id"), "7");
    }
    // The same through value_to.
    EXPECT_EQ(boost::json::value_to<HttpRequest>(json).body(), "hi!");
  }
}

// One request and one error string serve all three decodes, so this also covers reuse of both
// objects after a success and after a failure.
TEST(HttpRequest, LoadBalancerQueryDecodedAndBadBodiesRefused) {
  HttpRequest request;
  std::string error;
  const boost::json::value alb = boost::json::parse(R"({
      "requestContext": {"elb": {"targetGroupArn": "tg"}}, "httpMethod": "POST", "path": "/",
      "queryStringParameters": {"q%20name": "a%2Bb+c"}, "headers": {}, "body": "plain",
      "isBase64Encoded": false})");
  ASSERT_TRUE(from_json(alb, request, error)) << error;
  // A load balancer passes its query through still encoded, so the view decodes names and values.
  // In "a%2Bb+c" the plain plus becomes a space and %2B becomes a plus, giving "a+b c"; decoding
  // %2B first and then replacing pluses would give "a b c".
  EXPECT_EQ(request.query("q name"), "a+b c");
  EXPECT_EQ(request.body(), "plain");
  EXPECT_FALSE(request.body_was_base64());

  const boost::json::value bad_body = boost::json::parse(
      R"({"httpMethod": "GET", "path": "/", "body": "!!", "isBase64Encoded": true})");
  EXPECT_FALSE(from_json(bad_body, request, error));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(error.rfind("the event's body is not base64: ", 0), 0u) << error;
  const boost::json::value no_route = boost::json::parse(R"({"version": "2.0", "rawPath": "/"})");
  // Version "2.0" is enough to treat the event as an HTTP API request, so the message names that
  // format and the missing member. The exact comparison also shows that the earlier base64 message
  // was replaced, not added to.
  EXPECT_FALSE(from_json(no_route, request, error));
  EXPECT_EQ(error, "the event is not an HTTP API request: routeKey is missing");
}

// Builds one response four times and varies just the source and the multi-value setting, so the
// expected documents show how repeated headers and cookies are carried in each shape.
TEST(HttpResponse, ShapedForItsSource) {
  const struct {
    const char* name;
    HttpSource source;
    // Changes the shape of the load balancer rows: without it a name holds one value and the last
    // one wins, so x-a is "2" and the first cookie is dropped. The REST API row gets multi-value
    // headers even with false here.
    bool multi_value;
    const char* json;
  } cases[] = {
      {"http api", HttpSource::kHttpApi, false,
       R"({"statusCode":201,"headers":{"content-type":"application/octet-stream","x-a":"1,2"},)"
       R"("cookies":["id=7; HttpOnly","n=1"],"body":"AP8=","isBase64Encoded":true})"},
      {"rest api", HttpSource::kRestApi, false,
       R"({"statusCode":201,"multiValueHeaders":{"content-type":["application/octet-stream"],)"
       R"("x-a":["1","2"],"set-cookie":["id=7; HttpOnly","n=1"]},"body":"AP8=","isBase64Encoded":true})"},
      {"load balancer", HttpSource::kLoadBalancer, false,
       R"({"statusCode":201,"statusDescription":"201 Created","headers":{"content-type":)"
       R"("application/octet-stream","x-a":"2","set-cookie":"n=1"},"body":"AP8=","isBase64Encoded":true})"},
      {"load balancer, multi-value", HttpSource::kLoadBalancer, true,
       R"({"statusCode":201,"statusDescription":"201 Created","multiValueHeaders":{"content-type":)"
       R"(["application/octet-stream"],"x-a":["1","2"],"set-cookie":["id=7; HttpOnly","n=1"]},)"
       R"("body":"AP8=","isBase64Encoded":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response(201, c.source);
    // The explicit length of 2 is needed because the literal begins with a zero byte and would
    // otherwise make an empty string. The bytes 00 ff encode to "AP8=", and bytes() supplies the
    // octet-stream content type as none was set.
    response.multi_value_headers(c.multi_value)
        .header("x-a", "1")
        .header("x-a", "2")
        .cookie("id=7; HttpOnly")
        .cookie("n=1")
        .bytes(std::string("\0\xff", 2));
    // Both sides are JSON values, so the order of members does not matter, while the order inside
    // arrays does.
    EXPECT_EQ(boost::json::value_from(response), boost::json::parse(c.json));
  }
  // A text body goes as it is, with the content type set before it kept.
  HttpResponse text(200);
  // With no source given the response takes the HTTP API shape, which has a cookies array even
  // when it is empty. The header name keeps its capitals, and text() adds no second content type.
  text.header("Content-Type", "text/csv").text("a,b\n");
  EXPECT_EQ(text.to_json(),
            boost::json::parse(R"({"statusCode":200,"headers":{"Content-Type":"text/csv"},
      "cookies":[],"body":"a,b\n","isBase64Encoded":false})"));
  EXPECT_EQ(HttpResponse(404).json({{"error", "no such order"}}).to_json().at("body"),
            R"({"error":"no such order"})");
}

}  // namespace
}  // namespace function_service::events
