// The Runtime API client's own conversions: deadline header, base64 byte strings, request URLs,
// the Cognito-identity document laid over an InvocationRequest, and the error document.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"
#include "runtime_api/error_document.h"
#include "runtime_api/poll_reply.h"
#include "runtime_api/urls.h"
#include "tests/support/allocations.h"

namespace {

namespace fs = function_service;
using function_service::InvocationDeadline;
using function_service::InvocationRequest;
using function_service::InvokeHeaders;
using test_support::FailingAllocations;

// The split truncates towards zero, so both parts carry the sign: -1500 ms is -1 s and -500000000
// ns, not -2 s and +500000000 ns. With -1 the seconds are 0 and the sign survives in nanos alone.
// Leading zeros and a plus sign are accepted, and the last two rows are the limits of a signed
// 64-bit integer.
TEST(DeadlineHeader, DecimalMillisecondsSplitIntoSecondsAndSignedNanos) {
  struct Case {
    const char* text;
    std::int64_t seconds, nanos;
  } cases[] = {
      {"0", 0, 0},
      {"1234", 1, 234000000},
      {"-1", 0, -1000000},
      {"-1500", -1, -500000000},
      {"+5", 0, 5000000},
      {"-0", 0, 0},
      {"0001700000000123", 1700000000, 123000000},
      {"9223372036854775807", 9223372036854775, 807000000},
      {"-9223372036854775808", -9223372036854775, -808000000},
  };
  for (const Case& c : cases) {
    // Starting from 7 and 7 exposes a field the parser leaves unwritten; with zeros the "0" and
    // "-0" rows would pass without any assignment.
    InvocationDeadline d{7, 7};
    auto s = function_service::parse_deadline_ms(c.text, d);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.message();
    EXPECT_EQ(d.seconds, c.seconds) << c.text;
    EXPECT_EQ(d.nanos, c.nanos) << c.text;
  }
}

// The grammar is one optional sign followed by at least one ASCII digit, with no trimming of
// blanks. The last three rows have valid syntax and fail on range: one above the maximum, one
// below the minimum, and a number with more digits than 64 bits can hold.
TEST(DeadlineHeader, AnythingButASignAndDigitsWithinRangeFails) {
  const char* cases[] = {
      "",
      " 5",
      "5 ",
      "+",
      "-",
      "+-5",
      "-+5",
      "++5",
      "1.5",
      "1e3",
      "0x10",
      "5a",
      "\xd9\xa1",  // ARABIC-INDIC DIGIT ONE
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
  };
  for (const char* text : cases) {
    InvocationDeadline d;
    auto s = function_service::parse_deadline_ms(text, d);
    ASSERT_FALSE(s.ok()) << '"' << text << '"';
    // Syntax and range failures share this exact text, which names the header and leaves out the
    // rejected value.
    EXPECT_EQ(s.message(), "failed to parse contents of header: Lambda-Runtime-Deadline-Ms");
  }
}

// Carriage returns and line feeds are skipped, even between groups. For "/+8=" the sextets are 63,
// 62 and 60, that is 111111 111110 111100, which gives the bytes ff and ef with two zero bits left
// over. The last row expects two NUL bytes, so the result has to be built by length and not as a C
// string.
TEST(Base64, DecodesStandardAlphabetWithPadding) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"/+8=", "\xff\xef"},
      {"AAA=", std::string(2, '\0')},
  };
  // One string serves all rows and starts non-empty, so the decoder must replace its output. The
  // first row checks this directly: empty text has to turn "left over" into an empty string.
  std::string out = "left over";
  for (const Case& c : cases) {
    auto s = function_service::base64_decode(c.text, out);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.message();
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

// The encoder, for the error trailers of a streamed response: RFC 4648's vectors, every padding
// length over all byte values, and each encoding reads back.
TEST(Base64, EncodesPaddedWithoutLineBreaksAndReadsBack) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xef", "/+8="},
  };
  for (const auto& [bytes, text] : vectors) {
    // Unlike the decoder, the encoder appends to what the string already holds, so callers can
    // build a larger text in place.
    std::string out = "kept:";
    function_service::base64_encode(bytes, out);
    EXPECT_EQ(out, "kept:" + text) << text;
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // Dropping 0, 1 or 2 leading bytes leaves 256, 255 or 254 bytes, whose remainders modulo 3 are
  // 1, 0 and 2. That exercises two padding characters, none and one.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    std::string text, back;
    function_service::base64_encode(bytes, text);
    // These encodings run to 340 characters or more, well past the 76 at which MIME encoders wrap,
    // so a wrapping encoder would show here.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(function_service::base64_decode(text, back).ok()) << text;
    EXPECT_EQ(back, bytes) << cut;
  }
}

// Padding is mandatory and may stand only at the end, so a second padded group after the first is
// refused. The URL-safe characters - and _ are not in the alphabet, and a space is not skipped the
// way line breaks are. In "Zm9vY" the lone fifth character holds six bits, too few for a byte.
TEST(Base64, RefusesMalformedText) {
  const char* cases[] = {
      "Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v!", "Zg=x", "-_8=", "Zm9v YmFy", "Zm9vY"};
  for (const char* text : cases) {
    std::string out;
    auto s = function_service::base64_decode(text, out);
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_NE(s.message().find("illegal base64 data at input byte"), std::string::npos) << text;
  }
}

// A port must be numeric, an IPv6 literal needs its closing bracket, the host may hold no space or
// control byte, and a percent sign needs two hex digits after it. The check looks at syntax alone;
// the addresses need not resolve or answer.
TEST(RequestUrl, CheckRefusesWhatTheClientCouldNotUse) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:9001/2018-06-01/runtime/invocation/next", true},
      {"http://[::1]:9001/x", true},
      {"http://lambda.local/x", true},
      {"http://127.0.0.1:abc/x", false},
      {"http://a b/x", false},
      {"http://[::1/x", false},
      {"http://host\n:1/x", false},
      {"http://h/a%zz", false},
      {"http://h:9:9/x", false},
      // A '?' or '#' in the address ends the path early; the URL is still valid.
      {"http://h:9001?x/2018-06-01/runtime/invocation/next", true},
      {"http://h:9001#x/2018-06-01/runtime/invocation/next", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(function_service::check_url(c.url).ok(), c.ok) << c.url;
  }
}

// The builder gives two strings: one with the request ID verbatim and one with it percent-encoded
// for sending. Encoding works per byte with upper-case hex, so the two UTF-8 bytes of one accented
// letter become %C3%A9. A slash and the other punctuation in the last row pass through unchanged.
TEST(RequestUrl, RequestIdIsEncodedOnlyOnTheWire) {
  const std::string base = "http://127.0.0.1:9001/2018-06-01/runtime/invocation/";
  struct Case {
    std::string id;
    std::string wire_id;
  } cases[] = {
      {"8476a536-e9f4-11e8-9739-2dfe598c3fcd", "8476a536-e9f4-11e8-9739-2dfe598c3fcd"},
      {"", ""},
      {"a b", "a%20b"},
      {"a?b#c", "a%3Fb%23c"},
      {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"\xc3\xa9", "%C3%A9"},
      {"a%41", "a%41"},  // an escape the service wrote stays as it is
      {"%41%aF", "%41%aF"},
      {"a/b:c@d!$&'()*+,;=~", "a/b:c@d!$&'()*+,;=~"},
  };
  // Both outputs are reused across rows and compared in full, so each call has to discard the
  // previous URL.
  std::string text, wire;
  for (const Case& c : cases) {
    auto s = function_service::build_report_url(base, c.id, "/response", text, wire);
    ASSERT_TRUE(s.ok()) << c.id << ": " << s.message();
    EXPECT_EQ(text, base + c.id + "/response");
    EXPECT_EQ(wire, base + c.wire_id + "/response");
  }
}

// Control bytes, DEL included, make the call fail, whereas a space is encoded. A percent sign must
// start a complete escape: "a%%41" fails at its first percent sign because another one follows,
// and "%41%" fails at the end although its first escape is valid.
TEST(RequestUrl, ControlBytesAndBadEscapesInRequestIdAreRefused) {
  const std::string base = "http://127.0.0.1:9001/2018-06-01/runtime/invocation/";
  // The NUL row passes an explicit length of 3. Built from the literal alone, the string would
  // stop at the NUL and become the valid ID "a".
  const std::string cases[] = {"a\r\nX-Injected: 1",
                               "a\nb",
                               std::string("a\0b", 3),
                               "\x7f",
                               "\t",
                               "a%zz",
                               "a%4",
                               "%",
                               "a%%41",
                               "a%4g",
                               "%41%"};
  for (const std::string& id : cases) {
    std::string text, wire;
    auto s = function_service::build_report_url(base, id, "/error", text, wire);
    EXPECT_FALSE(s.ok()) << id;
    EXPECT_EQ(text, base + id + "/error") << "the message shows the URL as built";
  }
}

TEST(ErrorDocument, WithAndWithoutFrames) {
  fs::FunctionError plain;
  plain.message = "a<\xe2\x80\xa8\xff";
  plain.type = "Type";
  plain.should_exit = true;  // never written
  fs::FunctionError empty;
  fs::FunctionError framed;
  framed.message = "boom";
  framed.type = "runtime_error";
  // Within a frame, a zero line, a negative line and an empty label are written as they are; no
  // frame member is dropped for being empty.
  framed.stack_trace = {{"/var/task/bootstrap", 0, "0x1a2b"}, {"lib\"x\".so", -7, ""}};
  const struct {
    // The rows refer to the errors above instead of copying them, so those objects must be
    // declared first and outlive the array.
    const fs::FunctionError& error;
    const char* json;
  } cases[] = {
      {plain, R"({"errorMessage":"a\u003c\u2028\ufffd","errorType":"Type"})"},
      {empty, R"({"errorMessage":"","errorType":""})"},
      {framed, R"({"errorMessage":"boom","errorType":"runtime_error","stackTrace":[)"
               R"({"path":"/var/task/bootstrap","line":0,"label":"0x1a2b"},)"
               R"({"path":"lib\"x\".so","line":-7,"label":""}]})"},
  };
  for (const auto& c : cases) {
    // This writer appends, which the prefix shows; encode_error_document, tested below, replaces
    // the old contents.
    std::string out = "prefix:";
    fs::write_function_error_json(c.error, out);
    EXPECT_EQ(out, std::string("prefix:") + c.json);
  }
}

// Memory running out while the document is written gives the serialization-error document in
// its place; only when not even that fits does the encoding fail.
TEST(ErrorDocument, FallsBackToASerializationErrorWhenMemoryRunsOut) {
  const std::string kFallback =
      R"({"errorMessage":"out of memory","errorType":"Runtime.SerializationError"})";
  fs::FunctionError large;
  // A message of 1 MiB cannot be encoded without some allocation above the 64 KiB threshold used
  // below. It is built here, before any failure is switched on.
  large.message.assign(1 << 20, 'x');
  large.type = "Large";
  fs::FunctionError small;
  small.message = "short";
  small.type = "Small";
  enum Failing { kNone, kLarge, kEvery };
  const struct {
    const char* name;
    const fs::FunctionError& error;
    Failing failing;
    std::size_t reserved;  // capacity of the output before the encoding
    bool ok;
    std::string document;
  } cases[] = {
      {"nothing fails", small, kNone, 0, true, R"({"errorMessage":"short","errorType":"Small"})"},
      {"large document cannot grow", large, kLarge, 0, true, kFallback},
      {"every allocation fails, room for the fallback", small, kEvery, 256, true,
       R"({"errorMessage":"short","errorType":"Small"})"},
      {"every allocation fails, room for a small document only", large, kEvery, 256, true,
       kFallback},
      {"every allocation fails, no room", small, kEvery, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    // The reservation must come before the failures start. 256 bytes hold the 44-byte small
    // document or the 73-byte fallback without another allocation, while the 1 MiB message cannot
    // fit.
    out.reserve(c.reserved);
    function_service::Status s;
    {
      // The optional creates the failing allocator just for rows that need it, and the inner block
      // destroys it before the checks, which may allocate themselves. The status is declared
      // outside so that it outlives the block.
      std::optional<test_support::FailingAllocations> failing;
      // Requests under 65536 bytes still succeed here, so the short fallback can be stored even
      // with nothing reserved.
      if (c.failing == kLarge) failing.emplace(FailingAllocations::Plan{.min_size = 64 << 10});
      if (c.failing == kEvery) failing.emplace(FailingAllocations::Plan{.persistent = true});
      s = fs::encode_error_document(c.error, out);
    }
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) {
      // Running out of memory has its own status code, so a caller can tell it from other
      // failures. The output is then expected to be empty, without half a document or the old
      // text.
      EXPECT_EQ(s.code(), function_service::StatusCode::kExhausted);
    }
    EXPECT_EQ(out, c.document);
  }
}

// A poll reply's headers, as a fixture the cases below change.
struct Poll {
  // The initializers are positional, so their order must follow the members of InvokeHeaders. The
  // deadline splits into 1700000000 s and 123000000 ns, the values later cases expect when nothing
  // overrides it.
  InvokeHeaders headers{
      "req-1", "1700000000123", "arn:aws:lambda:eu-west-1:1:function:f", "Root=1-abc", "", ""};
  std::string payload = "{\"event\":1}";
  // Receives the decoded bytes when the identity document carries a payload. The request's payload
  // points either here or into the member above, so the fixture must stay alive and unchanged
  // while the request is read.
  std::string owned;
  InvocationRequest request;

  function_service::Status convert() {
    return function_service::convert_invoke(headers, payload, owned, request);
  }
};

TEST(ConvertInvoke, HeadersFillTheRequestAndPayloadIsNotCopied) {
  Poll poll;
  poll.headers.client_context = "{\"env\":{}}";
  ASSERT_TRUE(poll.convert().ok());
  const InvocationRequest& r = poll.request;
  EXPECT_EQ(r.request_id, "req-1");
  EXPECT_EQ(r.deadline.seconds, 1700000000);
  EXPECT_EQ(r.deadline.nanos, 123000000);
  EXPECT_EQ(r.invoked_function_arn, "arn:aws:lambda:eu-west-1:1:function:f");
  EXPECT_EQ(r.x_amzn_trace_id, "Root=1-abc");
  EXPECT_EQ(r.client_context, "{\"env\":{}}");
  // Comparing addresses is what proves the absence of a copy; equal contents would not.
  EXPECT_EQ(r.payload.data(), poll.payload.data());
  EXPECT_EQ(r.payload.size(), poll.payload.size());
  EXPECT_EQ(r.cognito_identity_id, "");
}

TEST(ConvertInvoke, ReusedRequestKeepsNothingFromTheLastInvocation) {
  Poll poll;
  poll.headers.request_id = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  poll.headers.client_context = "{\"custom\":{\"a\":\"b\"}}";
  poll.headers.cognito_identity =
      R"({"CognitoIdentityId":"id-1","CognitoIdentityPoolId":"pool-1","Payload":"e30="})";
  ASSERT_TRUE(poll.convert().ok());
  EXPECT_EQ(poll.request.payload, "{}");
  // The first ID has 36 characters and the next has 35, so the second fits the existing capacity.
  // An unchanged address then shows that the string was assigned to and not rebuilt.
  const char* id_storage = poll.request.request_id.data();

  // Only the headers are reset; the request and the decoded payload remain from the first
  // conversion. The payload must therefore be pointed back at the poll body, away from the decoded
  // "{}".
  poll.headers = Poll().headers;
  poll.headers.request_id = "9476a536-e9f4-11e8-9739-2dfe598c3fc";
  ASSERT_TRUE(poll.convert().ok());
  EXPECT_EQ(poll.request.request_id, "9476a536-e9f4-11e8-9739-2dfe598c3fc");
  EXPECT_EQ(poll.request.request_id.data(), id_storage) << "assigned into existing storage";
  EXPECT_EQ(poll.request.client_context, "");
  EXPECT_EQ(poll.request.cognito_identity_id, "");
  EXPECT_EQ(poll.request.cognito_identity_pool_id, "");
  EXPECT_EQ(poll.request.payload.data(), poll.payload.data());
}

TEST(ConvertInvoke, DeadlineFailureIsReportedBeforeAnythingElse) {
  Poll poll;
  // Both headers are invalid, so the message reveals which one is examined first.
  poll.headers.deadline_ms = "";
  poll.headers.cognito_identity = "not json";
  auto s = poll.convert();
  EXPECT_EQ(s.message(), "failed to parse contents of header: Lambda-Runtime-Deadline-Ms");
}

TEST(CognitoIdentity, MembersReplaceFieldsIgnoringCase) {
  struct Case {
    const char* name;
    const char* json;
    // Lambdas without captures convert to this plain function pointer, so each row can carry its
    // own checks. They run after a successful conversion.
    void (*check)(const Poll&);
  } cases[] = {
      {"identity fields in odd case",
       R"({"cognitoidentityid":"id","COGNITOIDENTITYPOOLID":"pool"})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.cognito_identity_id, "id");
         EXPECT_EQ(p.request.cognito_identity_pool_id, "pool");
       }},
      {"other fields are overwritten",
       R"({"requestID":"other","xamzntraceid":"T","InvokedFunctionARN":"arn2"})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.request_id, "other");
         EXPECT_EQ(p.request.x_amzn_trace_id, "T");
         EXPECT_EQ(p.request.invoked_function_arn, "arn2");
       }},
      {"base64 payload lives in transport storage", R"({"payload":"eyJhIjoxfQ=="})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.payload, "{\"a\":1}");
         // The decoded bytes sit in the fixture's own string and the request merely points at
         // them.
         EXPECT_EQ(p.request.payload.data(), p.owned.data());
       }},
      {"base64 client context", R"({"ClientContext":"e30="})",
       [](const Poll& p) { EXPECT_EQ(p.request.client_context, "{}"); }},
      {"deadline object, members in any case", R"({"deadline":{"seconds":5,"NANOS":-7}})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.deadline.seconds, 5);
         EXPECT_EQ(p.request.deadline.nanos, -7);
       }},
      {"deadline member left out keeps the header's", R"({"Deadline":{"Seconds":5}})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.deadline.seconds, 5);
         // A deadline object is merged member by member: the 123 ms from the header stay while the
         // seconds change to 5.
         EXPECT_EQ(p.request.deadline.nanos, 123000000);
       }},
      {"null leaves fields as they are",
       R"({"RequestId":null,"Payload":null,"Deadline":null,"CognitoIdentityId":"x"})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.request_id, "req-1");
         EXPECT_EQ(p.request.payload, "{\"event\":1}");
         EXPECT_EQ(p.request.deadline.seconds, 1700000000);
         EXPECT_EQ(p.request.cognito_identity_id, "x");
       }},
      {"null document changes nothing", "null",
       [](const Poll& p) { EXPECT_EQ(p.request.request_id, "req-1"); }},
      {"unknown and deep members are ignored",
       R"({"Cognito":1,"other":[1,{"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}],"CognitoIdentityId":"id"})",
       [](const Poll& p) { EXPECT_EQ(p.request.cognito_identity_id, "id"); }},
      {"later member wins", R"({"requestid":"a","REQUESTID":"b"})",
       [](const Poll& p) { EXPECT_EQ(p.request.request_id, "b"); }},
      {"a repeated name still applies in document order",
       R"({"RequestId":"a","requestid":"b","RequestId":"c"})",
       [](const Poll& p) { EXPECT_EQ(p.request.request_id, "c"); }},
      {"case partners outside ASCII and escaped names",
       "{\"Invo\\u212aedFunctionArn\":\"k\",\"Request\\u0049d\":\"i\",\"Deadline\":{"
       "\"\u017feconds\":9}} "
       "\t\r\n",
       [](const Poll& p) {
         EXPECT_EQ(p.request.invoked_function_arn, "k");
         EXPECT_EQ(p.request.deadline.seconds, 9);
         EXPECT_EQ(p.request.request_id, "i");
       }},
      {"integer deadline at the range limits",
       R"({"Deadline":{"Seconds":9223372036854775807,"Nanos":-9223372036854775808}})",
       [](const Poll& p) {
         // Neither the maximum nor its neighbours fit a double exactly, so these numbers have to
         // be read as integers.
         EXPECT_EQ(p.request.deadline.seconds, INT64_MAX);
         EXPECT_EQ(p.request.deadline.nanos, INT64_MIN);
       }},
      {"texts need not be UTF-8", "{\"RequestId\":\"\xff\"}",
       [](const Poll& p) { EXPECT_EQ(p.request.request_id, "\xff"); }},
      {"escaped surrogate without its partner stands for U+FFFD",
       R"({"RequestId":"a\ud800b\udc00c\uD800\u0041","XAmznTraceId":"\\ud800"})",
       [](const Poll& p) {
         EXPECT_EQ(p.request.request_id, "a\ufffdb\ufffdc\ufffdA");
         EXPECT_EQ(p.request.x_amzn_trace_id, "\\ud800") << "an escaped backslash, no escape";
       }},
      {"escaped surrogate pair", R"({"RequestId":"\ud83d\ude00\ud800"})",
       [](const Poll& p) { EXPECT_EQ(p.request.request_id, "\U0001f600\ufffd"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row keeps one document's overrides from reaching the next.
    Poll poll;
    poll.headers.cognito_identity = c.json;
    auto s = poll.convert();
    ASSERT_TRUE(s.ok()) << s.message();
    c.check(poll);
  }
}

// The document must be one complete object or null, with nothing but white space after it. A wrong
// type is not excused by a later valid member of the same name. Deadline numbers must be written
// as integers, so 1e3 fails although it equals 1000, and invalid base64 in a member fails the
// whole conversion.
TEST(CognitoIdentity, MalformedOrWronglyTypedDocumentsFail) {
  const char* cases[] = {
      "not json",
      "{\"RequestId\":\"a\"} x",
      "{\"RequestId\":\"a\"",
      "[]",
      "\"text\"",
      "5",
      R"({"RequestId":5})",
      R"({"RequestId":5,"RequestId":"x"})",
      R"({"RequestId":true})",
      R"({"Deadline":{"Seconds":[1]}})",
      "{\"RequestId\":5} x",
      "true",
      R"({"CognitoIdentityId":{}})",
      R"({"Payload":"!!"})",
      R"({"Payload":5})",
      R"({"ClientContext":"e30"})",
      R"({"Deadline":5})",
      R"({"Deadline":{"Seconds":1.5}})",
      R"({"Deadline":{"Seconds":1e3}})",
      R"({"Deadline":{"Nanos":"1"}})",
      R"({"Deadline":{"Seconds":9223372036854775808}})",
  };
  for (const char* json : cases) {
    Poll poll;
    poll.headers.cognito_identity = json;
    auto s = poll.convert();
    ASSERT_FALSE(s.ok()) << json;
    const std::string prefix = "failed to unmarshal cognito identity json: ";
    EXPECT_EQ(s.message().substr(0, prefix.size()), prefix) << json;
    // A reason must follow the fixed prefix, though its wording is left open.
    EXPECT_GT(s.message().size(), prefix.size()) << json;
  }
}

}  // namespace
