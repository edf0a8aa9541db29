// A function URL's request as the event the function gets, and the function's answers as the
// HTTP response the client gets, refusing what would not be a valid one.
#include "tools/function_url/function_url.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/base64.h"
#include "function_service/events/http.h"

namespace function_service::tools {
namespace {

// Calls the translation functions directly, with no process or socket involved. One sample request
// is turned into event text and compared whole, then read back through the HTTP event type. The
// same request, with its headers and body replaced, shows which bodies travel as base64. In the
// other direction, result strings go through url_response_from_result and are checked either as an
// accepted response or by the start of the refusal message. The head of a streamed answer has its
// own entry point and is checked last.
UrlRequest sample_request() {
  UrlRequest r;
  r.method = "POST";
  // Holds a repeated name, a plus sign and a name without a value. In queryStringParameters they
  // become "a,b c" for tag and "" for flag, while rawQueryString keeps the text as sent.
  r.target = "/orders/7?id=7&tag=a&tag=b+c&flag";
  // The last two names differ only in case, so they must merge into one lower-case entry, "1,2".
  // The Cookie header is split at "; " into the cookies array and must not appear among the
  // event's headers.
  r.headers = {{"Host", "127.0.0.1:9000"},
               {"User-Agent", "curl/7.88"},
               {"Content-Type", "application/json"},
               {"Cookie", "a=1; b=2"},
               {"X-Many", "1"},
               {"x-many", "2"}};
  r.body = R"({"item":"tea"})";
  r.source_ip = "127.0.0.1";
  r.request_id = "req-1";
  r.url_id = "function";
  r.region = "us-east-1";
  r.account_id = "000000000000";
  // Given in milliseconds so that both time fields are pinned: timeEpoch keeps the trailing 390,
  // while the formatted time stops at 19:03:58.
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1583348638390));
  return r;
}

TEST(FunctionUrl, RequestBecomesThePayload2Event) {
  // Both sides are parsed before they are compared, so member order and spacing don't matter, but
  // an extra, missing or differently typed member still fails.
  const boost::json::value event = boost::json::parse(function_url_event(sample_request()));
  const boost::json::value expected = boost::json::parse(R"({
    "version": "2.0", "routeKey": "$default", "rawPath": "/orders/7",
    "rawQueryString": "id=7&tag=a&tag=b+c&flag", "cookies": ["a=1", "b=2"],
    "headers": {"host": "127.0.0.1:9000", "user-agent": "curl/7.88",
                "content-type": "application/json", "x-many": "1,2"},
    "queryStringParameters": {"id": "7", "tag": "a,b c", "flag": ""},
    "requestContext": {
      "accountId": "000000000000", "apiId": "function",
      "domainName": "function.lambda-url.us-east-1.on.aws", "domainPrefix": "function",
      "http": {"method": "POST", "path": "/orders/7", "protocol": "HTTP/1.1",
               "sourceIp": "127.0.0.1", "userAgent": "curl/7.88"},
      "requestId": "req-1", "routeKey": "$default", "stage": "$default",
      "time": "04/Mar/2020:19:03:58 +0000", "timeEpoch": 1583348638390},
    "body": "{\"item\":\"tea\"}", "isBase64Encoded": false})");
  EXPECT_EQ(event, expected) << event;

  // The event types read it as a function URL request.
  events::HttpRequest request;
  std::string error;
  ASSERT_TRUE(events::from_json(event, request, error)) << error;
  // The cookie comes from the second entry of the cookies array, since the event has no cookie
  // header to read it from.
  EXPECT_EQ(request.cookie("b"), "2");
  EXPECT_EQ(request.query("tag"), "a,b c");
}

TEST(FunctionUrl, BodiesBase64UnlessText) {
  // The content type decides first: "text" sent as application/octet-stream is still encoded. A
  // text type is not enough by itself, as bytes that are not UTF-8 cannot stand in a JSON string.
  // A null content_type means that the request has no such header.
  const struct {
    const char* content_type;
    std::string body;
    bool base64;
  } cases[] = {
      {"text/plain; charset=utf-8", "h\xc3\xa9llo", false},
      {"application/vnd.api+json", "{}", false},
      {"application/octet-stream", "text", true},
      {"text/plain", "\xff\xfe", true},  // not UTF-8
      {nullptr, "no type", true},
      {"text/plain", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    UrlRequest r = sample_request();
    // The sample's own application/json must go, or the row without a type would be tested as
    // JSON.
    r.headers.clear();
    if (c.content_type != nullptr) r.headers = {{"content-type", c.content_type}};
    r.body = c.body;
    const boost::json::value event = boost::json::parse(function_url_event(r));
    EXPECT_EQ(event.at("isBase64Encoded"), c.base64);
    // An empty body leaves the member out altogether instead of giving "", so the at("body") below
    // would throw for this row.
    if (c.body.empty()) {
      EXPECT_FALSE(event.as_object().contains("body"));
      continue;
    }
    std::string body(event.at("body").as_string());
    // Decoding first lets one comparison serve both kinds of row: whichever way the body
    // travelled, the original bytes must come back.
    if (c.base64) {
      std::string decoded;
      ASSERT_TRUE(base64_decode(body, decoded).ok());
      body = decoded;
    }
    EXPECT_EQ(body, c.body);
  }
}

TEST(FunctionUrl, AnswersBecomeResponsesOrAreRefused) {
  // In a refused row only the error is compared, so its status and body are fillers.
  const struct {
    const char* name;
    const char* result;
    const char* error;  // empty: accepted
    int status;
    const char* body;
  } cases[] = {
      {"full", R"({"statusCode":201,"headers":{"x-a":"1"},"cookies":["s=1"],"body":"made"})", "",
       201, "made"},
      {"binary", R"({"statusCode":200,"body":"AP8=","isBase64Encoded":true})", "", 200, "\x00\xff"},
      {"plain json", R"({"message":"hi"})", "", 200, R"({"message":"hi"})"},
      {"string", R"("hi")", "", 200, R"("hi")"},
      {"status out of range", R"({"statusCode":42})",
       "the function's statusCode is not a status from 200 to 599", 0, ""},
      {"interim status", R"({"statusCode":101})",
       "the function's statusCode is not a status from 200 to 599", 0, ""},
      {"framing headers dropped",
       R"({"statusCode":200,"headers":{"Content-Length":"99","transfer-encoding":"chunked","x":"1"},"body":"ok"})",
       "", 200, "ok"},
      {"header injection", R"({"statusCode":200,"headers":{"x-a":"1\r\nx-b: 2"}})",
       "the function's header x-a is not a valid HTTP field", 0, ""},
      {"bad header name", R"({"statusCode":200,"headers":{"x a":"1"}})",
       "the function's header x a is not a valid HTTP field", 0, ""},
      {"cookie injection", R"({"statusCode":200,"cookies":["a=1\nx: y"]})",
       "the function's cookies hold one that is not a valid Set-Cookie value", 0, ""},
      {"bad base64", R"({"statusCode":200,"body":"!","isBase64Encoded":true})",
       "the function's body is not base64: ", 0, ""},
      {"not json", "{", "the function's result is not JSON: ", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlResponse response;
    Status s = url_response_from_result(c.result, &response);
    if (*c.error == '\0') {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(response.status, c.status);
      // The binary row needs its length spelled out: "AP8=" decodes to the bytes 00 ff, and strlen
      // would stop at the leading zero and expect an empty body.
      EXPECT_EQ(
          response.body,
          std::string(c.body, std::string_view(c.name) == "binary" ? 2 : std::strlen(c.body)));
    } else {
      EXPECT_FALSE(s.ok());
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test. Rows whose error ends in ": " thus leave the detail after it open.
      EXPECT_EQ(s.message().rfind(c.error, 0), 0u) << s.message();
    }
  }
  // The table compares only status and body, so the dropping of headers is checked here. A
  // Content-Length of 99 would contradict the body really sent; x must survive alone.
  UrlResponse framed;
  ASSERT_TRUE(url_response_from_result(
                  R"({"statusCode":200,"headers":{"Content-Length":"99","x":"1"}})", &framed)
                  .ok());
  EXPECT_EQ(framed.headers, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}}));
  UrlResponse head;
  ASSERT_TRUE(url_response_from_head(R"({"statusCode":202,"cookies":["a=1","b=2"]})", &head).ok());
  EXPECT_EQ(head.status, 202);
  EXPECT_EQ(head.cookies.size(), 2u);
  // A head has to be an object. This is stricter than for a whole result, where JSON without a
  // statusCode, such as "hi", is accepted as the body of a 200.
  EXPECT_FALSE(url_response_from_head("[]", &head).ok());
}

}  // namespace
}  // namespace function_service::tools
