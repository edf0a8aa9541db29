// What a function beyond the greeting may send over the Runtime API, byte for byte against a
// scripted server: a streamed response (chunks as they are flushed, an error in its trailers),
// a function URL's answer, an init step's failure, and the shutdown hook. The greeting's own
// requests are pinned here too, so that none of this changes them. Run as a function (with
// RESPONSE_MODES_TEST_FUNCTION set) this program plays the function of the end-to-end cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/invocation.h"
#include "core/response_stream.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/output.h"
#include "function_service/response_writer.h"
#include "function_service/shutdown.h"
#include "function_service/start.h"
#include "runtime_api/transport.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_server.h"
#include "tests/support/user_agent.h"

namespace {

using test_support::user_agent;

using function_service::Context;
using function_service::HandlerError;
using function_service::ResponseWriter;
using function_service::Result;
using test_support::Headers;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::ScriptedServer;
using test_support::Step;

// Selects the branch of main() a child process takes. run_fixture() sets it to a role name, and
// main() looks for it before it starts any test, so a child plays a function instead of running
// the suite again.
const char kFixtureVariable[] = "RESPONSE_MODES_TEST_FUNCTION";
// The paths are spelled out here rather than taken from the code under test, so a changed path
// there shows up as a failure.
const std::string kApi = "/2018-06-01/runtime/invocation/";
const std::string kInitError = "/2018-06-01/runtime/init/error";

// One answer to a poll. The deadline is in milliseconds and is the same instant, at the start of
// 2100, as the 4102444800 seconds in the tests that call invoke() directly, so it cannot pass
// while a test runs.
Step invocation(const std::string& id, std::string_view body = "{}") {
  return Step::Reply(200,
                     {{"Lambda-Runtime-Aws-Request-Id", id},
                      {"Lambda-Runtime-Deadline-Ms", "4102444800000"},
                      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:x:1:function:f"},
                      {"Lambda-Runtime-Trace-Id", "Root=1-2-3"}},
                     body);
}

using test_support::self_path;

// The message of the last log line ("YYYY/MM/DD HH:MM:SS message").
std::string last_message(const std::string& err) {
  // On empty text, or text of newlines alone, find_last_not_of gives npos, and npos + 1 is 0, so
  // the result is an empty string instead of an out-of-range read.
  std::string trimmed = err.substr(0, err.find_last_not_of('\n') + 1);
  // The same wrap-around covers a single line: rfind finds no newline and the line starts at 0.
  std::string line = trimmed.substr(trimmed.rfind('\n') + 1);
  // The date (10), a space, the time (8) and another space make 20 characters. A shorter line
  // comes back as a marker with the whole of standard error, so the caller's comparison fails and
  // shows what was there.
  return line.size() > 20 ? line.substr(20) : "<not a log line: " + err + ">";
}

// The exact head of a streamed post, compared against raw bytes, so the order and spelling of the
// fields count. The Trailer field is part of it even when the stream ends well and no trailers
// follow, since the head leaves before the outcome is known.
std::string header_of_stream(const ScriptedServer& server, const std::string& id,
                             const std::string& content_type) {
  return "POST " + kApi + id + "/response HTTP/1.1\r\nHost: " + server.address() +
         "\r\nUser-Agent: " + user_agent() +
         "\r\nTransfer-Encoding: chunked\r\nContent-Type: " + content_type +
         "\r\nLambda-Runtime-Function-Response-Mode: streaming\r\n"
         "Trailer: Lambda-Runtime-Function-Error-Type, Lambda-Runtime-Function-Error-Body\r\n"
         "Accept-Encoding: gzip\r\n\r\n";
}

// The greeting's poll, post and next poll, every byte: nothing here may change them.
TEST(GreetingBytes, PollPostAndPollAreExactlyTheseBytes) {
  // Two steps serve three requests. The poll after the last step is answered with a 500, which
  // ends the function's loop, so a script needs no closing step.
  ScriptedServer server({invocation("id-1"), Step::Reply(202)});
  ProcessOptions options;
  // No path is set, unlike in run_fixture(), so the default program of run_process() runs: the
  // greeting.
  options.env = {{"AWS_LAMBDA_RUNTIME_API", server.address()}};
  ProcessResult run = test_support::run_process(options);
  EXPECT_EQ(run.out, "Hello world!\n");
  ASSERT_EQ(server.request_count(), 3u) << run.err;
  const std::string head =
      " HTTP/1.1\r\nHost: " + server.address() + "\r\nUser-Agent: " + user_agent() + "\r\n";
  const std::string poll = "GET " + kApi + "next" + head + "Accept-Encoding: gzip\r\n\r\n";
  EXPECT_EQ(server.request(0).raw, poll);
  // The greeting returns nothing, which goes out as the four bytes of JSON null with a
  // Content-Length, not as a chunked stream.
  EXPECT_EQ(server.request(1).raw, "POST " + kApi + "id-1/response" + head +
                                       "Content-Length: 4\r\nContent-Type: application/json\r\n"
                                       "Accept-Encoding: gzip\r\n\r\nnull");
  EXPECT_EQ(server.request(2).raw, poll);
}

// Runs the transport in this process with `handler` until the script is used up.
function_service::Status run_in_process(ScriptedServer& server,
                                        const function_service::Handler& handler) {
  // The call blocks until a poll or post fails. With a script that is used up, this is the 500
  // given to the next poll, and the returned status carries its message.
  static const Context base;
  return function_service::start_api_transport(base, server.address(), handler);
}

// Each flush, and each write as large as the buffer, is a chunk on the wire before the handler
// goes on: the handler waits for the server to have it.
TEST(Streaming, EachFlushOrLargeWriteLeavesAsAChunkAtOnceAndTheRestAtTheEnd) {
  // Must stay larger than the writer's buffer, which the SmallWrites case below shows to hold less
  // than 65550 bytes, or the write would just be buffered.
  const std::string large(100000, 'L');
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> first;
    std::string first_chunk;
  };
  const std::vector<Case> cases = {
      {"a flush",
       [](ResponseWriter& out) {
         out.write("hello ");
         out.flush();
       },
       "hello "},
      {"a large write", [&](ResponseWriter& out) { out.write(large); }, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({invocation("s-1"), Step::Reply(202)});
    bool first_arrived = false;
    auto handler = function_service::make_handler([&](std::string_view, ResponseWriter& out) {
      c.first(out);
      // Waiting inside the handler is the point of the test: were the chunk held back until the
      // handler returned, it could not arrive during this wait and the flag would stay false.
      first_arrived = server.wait_for_chunks(1);
      // Five bytes that stay in the buffer and leave when the handler returns, as the last data
      // chunk.
      out.write("world");
    });
    function_service::Status stopped = run_in_process(server, handler);
    EXPECT_TRUE(first_arrived);
    // The loop ended because the script ran out, not because the streamed post failed.
    EXPECT_NE(stopped.message().find("got unexpected status code: 500"), std::string::npos)
        << stopped.message();
    RecordedRequest post = server.request(1);
    std::ostringstream size;
    // Chunk sizes are written in hexadecimal: 6 for "hello ", and 186a0 for the 100000 bytes of
    // the large write.
    size << std::hex << c.first_chunk.size();
    // After the first chunk come "world" with its size 5, the zero-size chunk that ends the data,
    // and an empty line straight away because there are no trailers.
    EXPECT_EQ(post.raw, header_of_stream(server, "s-1", "application/octet-stream") + size.str() +
                            "\r\n" + c.first_chunk + "\r\n5\r\nworld\r\n0\r\n\r\n");
    EXPECT_EQ(server.request(2).target, kApi + "next") << "the next poll follows";
    // The connection can only be reused if the stream was ended properly and its reply read to the
    // end.
    EXPECT_EQ(server.request(2).connection, post.connection) << "on the same connection";
  }
}

// One handler and what the service must see of it. With an empty error_type the stream must end
// without trailers; otherwise the error is looked for in the trailers or, with plain_error_report,
// in the body of the /error post.
struct StreamCase {
  const char* name;
  std::function<Result(ResponseWriter&)> handler;
  std::vector<std::string> chunks;  // of a streamed post
  std::string error_type;           // in the trailers, or of the /error post
  std::string error_message;
  bool plain_error_report = false;  // an ordinary POST .../error instead of a stream
  // Independent of plain_error_report: an exception that escapes ends the loop whether or not
  // bytes had already left.
  bool stops = false;               // the loop ends after the report (an abnormal end)
};

// GoogleTest finds this by argument type and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamOutcomes : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamOutcomes, ReachTheServiceAsChunksTrailersOrAnErrorReport) {
  const StreamCase& c = GetParam();
  // The second invocation is there to be fetched or not: a loop that goes on makes requests 2 and
  // 3, and one that stops leaves the count at 2.
  ScriptedServer server({invocation("c-1"), Step::Reply(202), invocation("c-2"), Step::Reply(202)});
  int calls = 0;
  auto handler =
      function_service::make_handler([&](std::string_view, ResponseWriter& out) -> Result {
        // The handler under test runs for the first call only; the second returns an empty result,
        // so its outcome cannot be mixed up with the case's own.
        if (++calls == 2) return Result();  // the next invocation, to show the loop went on
        return c.handler(out);
      });
  function_service::Status stopped = run_in_process(server, handler);
  RecordedRequest post = server.request(1);
  if (c.plain_error_report) {
    // As long as no byte has left, the response has not been started, so the failure can still go
    // to /error, with none of the streaming headers.
    EXPECT_EQ(post.target, kApi + "c-1/error");
    EXPECT_FALSE(post.has_header("Transfer-Encoding"));
    EXPECT_FALSE(post.has_header("Lambda-Runtime-Function-Response-Mode"));
    boost::json::value doc = boost::json::parse(post.body);
    EXPECT_EQ(doc.at("errorType"), c.error_type.c_str());
    EXPECT_EQ(doc.at("errorMessage"), c.error_message.c_str());
  } else {
    EXPECT_EQ(post.target, kApi + "c-1/response");
    EXPECT_EQ(post.header("Lambda-Runtime-Function-Response-Mode"), "streaming");
    // Compares the division into chunks and not just the joined text, so a change in when the
    // writer sends fails here.
    EXPECT_EQ(post.chunks, c.chunks);
    // Holds for failures too: a stream that ends in an error is still closed with its last chunk
    // and trailers, not cut off.
    EXPECT_TRUE(post.complete);
    if (c.error_type.empty()) {
      EXPECT_TRUE(post.trailers.empty());
    } else {
      // Stops the test here if trailers are missing, since the lines below index into them. The
      // type comes first, then the body.
      ASSERT_EQ(post.trailers.size(), 2u) << post.raw;
      EXPECT_EQ(post.trailers[0].first, "Lambda-Runtime-Function-Error-Type");
      EXPECT_EQ(post.trailers[0].second, c.error_type);
      EXPECT_EQ(post.trailers[1].first, "Lambda-Runtime-Function-Error-Body");
      std::string document;
      // The error document travels as base64, which keeps quotes, newlines and other bytes of the
      // JSON out of a header field's value.
      ASSERT_TRUE(function_service::base64_decode(post.trailers[1].second, document).ok());
      boost::json::value doc = boost::json::parse(document);
      EXPECT_EQ(doc.at("errorType"), c.error_type.c_str());
      EXPECT_EQ(doc.at("errorMessage"), c.error_message.c_str());
      // An escaped exception's document also holds a stack trace, which differs between builds, so
      // the exact bytes are compared only for errors the handler reported itself.
      if (!c.stops) {
        EXPECT_EQ(document, R"({"errorMessage":")" + c.error_message + R"(","errorType":")" +
                                c.error_type + R"("})");
      }
    }
  }
  // After an escaped exception there is the poll and the report and no further poll, so the second
  // invocation in the script is left unfetched.
  if (c.stops) {
    EXPECT_EQ(stopped.message(),
              "calling the handler function resulted in a panic, the process should exit");
    EXPECT_EQ(server.request_count(), 2u);
  } else {
    // Requests count from 0: poll, post for c-1, poll, post for c-2.
    EXPECT_EQ(server.request(3).target, kApi + "c-2/response") << "the loop goes on";
  }
}

// Larger than the writer's buffer, and at namespace scope so that the handler can use it without a
// capture and the expected chunks can name the same text.
const std::string kLong(100000, 'L');

// The function at the end turns each case's name into the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , StreamOutcomes,
    testing::Values(
        StreamCase{"NothingWritten", [](ResponseWriter&) { return Result(); }, {}, "", ""},
        StreamCase{"SmallWritesGatherUntilTheBufferIsFull",
                   [](ResponseWriter& out) {
                     // 3000 writes of 50 bytes make 150000 bytes. The letter changes with each
                     // write, so a lost, doubled or misplaced piece changes the text.
                     for (int i = 0; i < 3000; ++i) out.write(std::string(50, 'a' + i % 26));
                     return Result();
                   },
                   [] {
                     std::string all;
                     for (int i = 0; i < 3000; ++i) all += std::string(50, 'a' + i % 26);
                     // 65500 is 1310 whole writes. The next one would make 65550 and does not fit,
                     // so the buffer leaves first and the write is not split. Two such chunks
                     // cover 131000 bytes, and the last 19000 leave at the end.
                     return std::vector<std::string>{all.substr(0, 65500), all.substr(65500, 65500),
                                                     all.substr(131000)};
                   }(),
                   "", ""},
        StreamCase{"ALargeWriteLeavesWhole",
                   [](ResponseWriter& out) {
                     // The buffered "head" has to leave before the large write to keep the order,
                     // and it goes as a chunk of its own. The large write is neither joined to it
                     // nor cut to the buffer's size.
                     out.write("head");
                     out.write(kLong);
                     out.write("tail");
                     return Result();
                   },
                   {"head", kLong, "tail"},
                   "",
                   ""},
        StreamCase{"AReturnedValueFollowsAsJson",
                   [](ResponseWriter& out) {
                     // The returned value is serialized behind the text still in the buffer, so
                     // both leave together as one chunk.
                     out.write("count=");
                     return Result(boost::json::value{{"n", 2}});
                   },
                   {"count={\"n\":2}"},
                   "",
                   ""},
        StreamCase{"FailAfterAFlushGoesInTheTrailers",
                   [](ResponseWriter& out) {
                     out.write("part");
                     out.flush();
                     // Still in the buffer when fail() is called, and thrown away: only what was
                     // flushed before the failure reaches the service.
                     out.write("never sent");
                     // The reported type drops its namespace, so feeds::FeedError arrives as
                     // FeedError.
                     out.fail("lost the feed", "feeds::FeedError");
                     // After fail() the writer takes no more, and says so through its return
                     // value.
                     EXPECT_FALSE(out.write("dropped"));
                     return Result();
                   },
                   {"part"},
                   "FeedError",
                   "lost the feed"},
        StreamCase{"AnErrorReturnedAfterAFlushGoesInTheTrailers",
                   [](ResponseWriter& out) {
                     out.write("part");
                     out.flush();
                     // Returning an error has the same effect as calling fail(): the bytes already
                     // sent stand, and the error follows in the trailers.
                     return Result(HandlerError{"half done", "Partial"});
                   },
                   {"part"},
                   "Partial",
                   "half done"},
        StreamCase{"FailBeforeAnyByteLeftIsAnOrdinaryReport",
                   [](ResponseWriter& out) {
                     // Written but not flushed, so nothing is on the wire. The buffer is dropped
                     // and the case ends as an ordinary /error post.
                     out.write("buffered, never sent");
                     out.fail("no data", "Empty");
                     return Result();
                   },
                   {},
                   "Empty",
                   "no data",
                   true},
        StreamCase{"AThrowAfterAFlushEndsTheStreamAndTheProcess",
                   [](ResponseWriter& out) -> Result {
                     out.write("part");
                     out.flush();
                     // The type is taken from the exception's class without std::, and the message
                     // from what().
                     throw std::runtime_error("boom");
                   },
                   {"part"},
                   "runtime_error",
                   "boom",
                   false,
                   true},
        StreamCase{"AThrowBeforeAnyByteIsAnOrdinaryReport",
                   [](ResponseWriter& out) -> Result {
                     out.write("buffered");
                     // Nothing has left yet, so the report is a plain /error post, but the loop
                     // stops all the same because the exception escaped.
                     throw std::runtime_error("early");
                   },
                   {},
                   "runtime_error",
                   "early",
                   true,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Streaming, FunctionUrlAnswerHasItsHeadEightNulBytesThenTheBody) {
  ScriptedServer server({invocation("u-1"), Step::Reply(202)});
  auto handler = function_service::make_handler([](std::string_view, ResponseWriter& out) {
    EXPECT_TRUE(
        out.write_http_head({201,
                             {{"content-type", "text/plain"}, {"x-note", "a \"quoted\" <value>"}},
                             {"a=1", "b=2"}}));
    out.write("created");
    // The head has already fixed the content type, and the response must keep it, as the check of
    // Content-Type below shows.
    EXPECT_FALSE(out.set_content_type("text/html")) << "too late once bytes were written";
  });
  (void)run_in_process(server, handler);
  RecordedRequest post = server.request(1);
  EXPECT_EQ(post.header("Content-Type"), "application/vnd.awslambda.http-integration-response");
  EXPECT_EQ(post.body,
            std::string(R"({"statusCode":201,"headers":{"content-type":"text/plain",)"
                        R"("x-note":"a \"quoted\" \u003cvalue\u003e"},"cookies":["a=1","b=2"]})") +
                std::string(8, '\0') + "created");
}

// What the writer accepts for the head reaches the service as given; what an HTTP field could
// not carry is refused at once, and the response still goes out, in the default type.
TEST(Streaming, ContentTypesAndHeadFieldsAreCheckedWhenSet) {
  using Head = function_service::HttpResponseHead;
  const std::string kUrlType = "application/vnd.awslambda.http-integration-response";
  const std::string kNuls(8, '\0');
  // One call made on the writer before any byte is written. A refused call must leave the writer
  // usable and the content type at its default.
  struct Case {
    const char* name;
    std::function<bool(ResponseWriter&)> set;
    bool accepted;
    std::string content_type;  // as sent
    std::string body;          // as sent, after "body" was written
  };
  const std::vector<Case> cases = {
      {"a plain type", [](ResponseWriter& out) { return out.set_content_type("text/csv"); }, true,
       "text/csv", "body"},
      {"a tab inside the type",
       [](ResponseWriter& out) { return out.set_content_type("text/plain;\tcharset=utf-8"); }, true,
       "text/plain;\tcharset=utf-8", "body"},
      {"CR LF in the type",
       [](ResponseWriter& out) { return out.set_content_type("text/plain\r\nX-Injected: yes"); },
       false, "application/octet-stream", "body"},
      {"LF in the type", [](ResponseWriter& out) { return out.set_content_type("a\nb"); }, false,
       "application/octet-stream", "body"},
      {"NUL in the type",
       [](ResponseWriter& out) { return out.set_content_type(std::string_view("a\0b", 3)); }, false,
       "application/octet-stream", "body"},
      {"DEL in the type", [](ResponseWriter& out) { return out.set_content_type("a\x7f"); }, false,
       "application/octet-stream", "body"},
      {"a head name that is no token",
       [](ResponseWriter& out) {
         // A space is not allowed in a header field's name.
         return out.write_http_head(Head{200, {{"x a", "1"}}, {}});
       },
       false, "application/octet-stream", "body"},
      {"LF in a head value",
       [](ResponseWriter& out) {
         // The head travels as JSON, where a newline could be escaped, but its values become HTTP
         // fields later on, so they are held to the rules of a field.
         return out.write_http_head(Head{200, {{"x-a", "1\nx-b: 2"}}, {}});
       },
       false, "application/octet-stream", "body"},
      {"CR in a cookie",
       [](ResponseWriter& out) {
         return out.write_http_head(Head{200, {}, {"a=1\r"}});
       },
       false, "application/octet-stream", "body"},
      {"a repeated name is one member, cookies stay a list",
       [](ResponseWriter& out) {
         // Names are compared without regard to case: x-a and X-A become one member under the
         // first spelling, with the values joined as "1, 2". The tab is accepted and appears in
         // the JSON as the escape \t.
         return out.write_http_head(
             Head{200, {{"x-a", "1"}, {"y", "\t3"}, {"X-A", "2"}}, {"c=1", "c=2"}});
       },
       true, kUrlType,
       R"({"statusCode":200,"headers":{"x-a":"1, 2","y":"\t3"},"cookies":["c=1","c=2"]})" + kNuls +
           "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({invocation("t-1"), Step::Reply(202)});
    // Starts as the opposite of what is expected, so a handler that never ran cannot pass the
    // check.
    bool accepted = !c.accepted;
    auto handler = function_service::make_handler([&](std::string_view, ResponseWriter& out) {
      accepted = c.set(out);
      // Written even when the setting was refused, to show that a refusal does not fail the
      // invocation.
      out.write("body");
    });
    (void)run_in_process(server, handler);
    EXPECT_EQ(accepted, c.accepted);
    const RecordedRequest post = server.request(1);
    EXPECT_EQ(post.target, kApi + "t-1/response") << "the invocation is reported";
    // Head and body were both still buffered when the handler returned, so they leave as a single
    // chunk, whose size is given in hexadecimal.
    EXPECT_EQ(post.raw, header_of_stream(server, "t-1", c.content_type) +
                            (std::ostringstream() << std::hex << c.body.size()).str() + "\r\n" +
                            c.body + "\r\n0\r\n\r\n");
  }
}

// The service refusing the stream, or going away under it, ends the loop as any failed post.
TEST(Streaming, AFailedStreamEndsTheLoopWithThePostsMessage) {
  const std::string kResult =
      "unexpected error occurred when sending the function functionResponse to the API: ";
  struct Case {
    const char* name;
    Step reply;
    // Empty means that the connection is lost instead of a status being returned. The handler and
    // the checks below both branch on this.
    std::string message;  // after kResult and "failed to POST to <url>: "
  };
  const std::vector<Case> cases = {
      {"refused", Step::Reply(413), "got unexpected status code: 413"},
      {"reset under it", Step::ResetAfter(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({invocation("f-1"), c.reply});
    // Starts true so that the loop below can begin, and turns false at the first write that fails.
    bool later_write = true;
    auto handler = function_service::make_handler([&](std::string_view, ResponseWriter& out) {
      out.write("x");
      out.flush();
      if (c.message.empty()) {
        // Wait for the server to hang up, then keep writing: the writes fail.
        server.wait_closed(1);
        // A write after the peer has hung up can still succeed while the system takes the bytes,
        // so one try is not enough. Each piece is larger than the buffer, so it goes towards the
        // socket at once, and the limit of 100 keeps the test from hanging.
        for (int i = 0; i < 100 && later_write; ++i) {
          later_write = out.write(std::string(70000, 'y'));
        }
      }
    });
    function_service::Status stopped = run_in_process(server, handler);
    // Only the start is compared: for a lost connection, c.message is empty and the rest is the
    // system's own error text, which can vary.
    const std::string prefix =
        kResult + "failed to POST to " + server.url(kApi + "f-1/response") + ": " + c.message;
    EXPECT_TRUE(stopped.message().starts_with(prefix)) << stopped.message();
    // The poll and the failed post. The failure is not reported to /error, and no new poll is
    // made.
    EXPECT_EQ(server.request_count(), 2u) << "nothing after the failed stream";
    if (c.message.empty()) {
      EXPECT_FALSE(later_write);
    }
  }
}

// The README's streaming example, verbatim.
Result stream(std::string_view /*payload*/, ResponseWriter& out) {
  // Each piece is far smaller than the buffer, so it is the flush that makes it a chunk of its
  // own.
  for (int i = 1; i <= 3; ++i) {
    out.write("piece " + std::to_string(i) + " of 3\n");
    out.flush();  // on its way now
  }
  return Result();
}

TEST(Streaming, TheReadmeExampleSendsAChunkPerFlush) {
  ScriptedServer server({invocation("r-1"), Step::Reply(202)});
  (void)run_in_process(server, function_service::make_handler(stream));
  // Exactly three chunks: the buffer is empty when the handler returns, and nothing is added for
  // it.
  EXPECT_EQ(server.request(1).chunks,
            (std::vector<std::string>{"piece 1 of 3\n", "piece 2 of 3\n", "piece 3 of 3\n"}));
}

// Without a sink, as over the legacy RPC interface, the pieces are gathered into one payload.
TEST(Streaming, WithoutASinkThePiecesAreGatheredIntoOnePayload) {
  static const Context base;
  // Built by hand and given straight to invoke(), with no transport and no sink that could take
  // the pieces.
  function_service::InvocationRequest request;
  request.request_id = "g-1";
  request.deadline.seconds = 4102444800;
  auto gathered = function_service::make_handler([](std::string_view payload, ResponseWriter& out) {
    out.write("got ");
    // Has nowhere to send to here, so the text is kept and the handler goes on as if it were
    // streaming.
    out.flush();
    out.write(payload);
    if (payload == "fail") out.fail("no more", "Stop");
  });
  request.payload = "this";
  function_service::InvocationResponse ok = function_service::invoke(base, gathered, request);
  EXPECT_EQ(ok.payload, "got this");
  EXPECT_EQ(ok.error, nullptr);
  // Tells the caller that the payload is in the response and has not been sent already.
  EXPECT_FALSE(ok.streamed);
  request.payload = "fail";
  function_service::InvocationResponse failed = function_service::invoke(base, gathered, request);
  // The pieces "got " and "fail" were gathered before the failure, and none of them may show up
  // beside the error.
  EXPECT_EQ(failed.payload, "");
  ASSERT_NE(failed.error, nullptr);
  EXPECT_EQ(failed.error->type, "Stop");
  EXPECT_EQ(failed.error->message, "no more");
}

// What one reply may carry is gathered, and no more: past it the writes fail and the reply is an
// ordinary error.
TEST(Streaming, WithoutASinkAtMostOneReplysPayloadIsGathered) {
  static const Context base;
  // Taken from the library, so the sizes below follow the limit; the message checked further down
  // spells the number out and has to be changed with it.
  constexpr std::size_t kBound = function_service::kMaxGathered;
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;  // sizes, in order
    bool fits;
    bool writes_fail;  // a write returns false once past the bound
  };
  // The small-writes case needs a bound that divides by 4, as 6291556 does: 1572889 writes of 4
  // bytes. In the one-byte-over case the last 11 bytes are still buffered, so write() succeeds and
  // the excess is found only when the handler has returned. A write larger than the buffer is
  // checked at once and returns false.
  const std::vector<Case> cases = {
      {"exactly the bound, in pieces", {1000, kBound - 1000}, true, false},
      {"exactly the bound, small writes", std::vector<std::size_t>(kBound / 4, 4), true, false},
      {"one byte over, left in the buffer at the end", {kBound - 10, 11}, false, false},
      {"a large write over", {kBound + 1, 5}, false, true},
      {"over, then more", {kBound, 70000, 70000}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    bool ok_after = true;
    auto handler = function_service::make_handler([&](std::string_view, ResponseWriter& out) {
      for (std::size_t size : c.writes) {
        if (!out.write(std::string(size, 'g'))) refused = true;
      }
      // Read after the last write, to show that a refusal lasts: once past the bound, the writer
      // does not become usable again.
      ok_after = out.ok();
    });
    function_service::InvocationRequest request;
    request.deadline.seconds = 4102444800;
    const function_service::InvocationResponse response =
        function_service::invoke(base, handler, request);
    EXPECT_EQ(refused, c.writes_fail);
    EXPECT_EQ(ok_after, !c.writes_fail);
    if (c.fits) {
      EXPECT_EQ(response.error, nullptr);
      // Both cases that fit add up to exactly the bound, so one expected payload serves them.
      EXPECT_EQ(response.payload, std::string(kBound, 'g'));
    } else {
      ASSERT_NE(response.error, nullptr);
      EXPECT_EQ(response.error->type, "Runtime.ResponseSizeTooLarge");
      EXPECT_EQ(response.error->message,
                "response payload size exceeded maximum allowed payload size (6291556 bytes)");
      // An oversized response is an ordinary error of one invocation, and the process may take the
      // next one.
      EXPECT_FALSE(response.error->should_exit);
      EXPECT_EQ(response.payload, "");
    }
  }
}

// ---- Init steps, as the function's own process ----------------------------------------------

ProcessResult run_fixture(const std::string& role, std::map<std::string, std::string> env) {
  ProcessOptions options;
  options.path = self_path();
  options.env = std::move(env);
  // Set after the caller's variables have been moved in, so the role is added to them and cannot
  // be replaced by them.
  options.env[kFixtureVariable] = role;
  return test_support::run_process(options);
}

TEST(InitStep, AFailureIsPostedToInitErrorThenLoggedAndExitsOne) {
  struct Case {
    const char* role;
    std::string type;
    std::string message;
    bool frames;  // an escaping exception's report carries its throw site
  };
  const std::vector<Case> cases = {
      {"init-error", "Missing", "TABLE_NAME is not set", false},
      {"init-throw", "runtime_error", "cannot reach the table", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // One step for the report. A poll after it would be recorded as a second request and fail the
    // count below.
    ScriptedServer server({Step::Reply(202)});
    ProcessResult run = run_fixture(c.role, {{"AWS_LAMBDA_RUNTIME_API", server.address()}});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(last_message(run.err), "init step failed with " + c.type + ": " + c.message);
    ASSERT_EQ(server.request_count(), 1u) << "no poll after a failed init";
    RecordedRequest post = server.request(0);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, kInitError);
    EXPECT_EQ(post.header("Lambda-Runtime-Function-Error-Type"), c.type);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    if (!c.frames) {
      // The fixture names its type cfg::Missing, which arrives without the namespace in the
      // header, the body and the log line alike.
      EXPECT_EQ(post.body,
                R"({"errorMessage":")" + c.message + R"(","errorType":")" + c.type + R"("})");
    } else {
      boost::json::value doc = boost::json::parse(post.body);
      EXPECT_EQ(doc.at("errorType"), c.type.c_str());
      EXPECT_EQ(doc.at("errorMessage"), c.message.c_str());
      // The frames depend on the build, so the test asks only that there are some.
      EXPECT_FALSE(doc.at("stackTrace").as_array().empty()) << post.body;
    }
  }
}

// Whatever bytes the failure carries, the process's last line is one line.
TEST(InitStep, TheFailureLineIsOneLineWhateverItsText) {
  struct Case {
    const char* role;
    // Compared with everything after the first time stamp and not through last_message(), so a raw
    // newline or an additional line in the output makes the test fail.
    std::string line;  // the whole of standard error after the time stamp
  };
  // The doubled backslashes stand for visible escapes in the log: control characters in the type
  // and in the message are written as \r, \n, \x00 and \x7f. A thrown string literal is reported
  // with the type char and its text as the message.
  const std::vector<Case> cases = {
      {"init-newline", "init step failed with Bad\\r\\nX-Injected: yes: one\\ntwo\\x00\\x7f\n"},
      {"init-throw-text", "init step failed with char: thrown as text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    ScriptedServer server({Step::Reply(202)});
    ProcessResult run = run_fixture(c.role, {{"AWS_LAMBDA_RUNTIME_API", server.address()}});
    EXPECT_EQ(run.exit_status, 1);
    // substr(20) throws on a shorter string, so the length has to be checked first.
    ASSERT_GT(run.err.size(), 20u);
    EXPECT_EQ(run.err.substr(20), c.line);
  }
}

// A rejected report changes neither the exit status nor the last line; it only adds a line about
// the post before it.
TEST(InitStep, AReplyOtherThan202IsLoggedBeforeTheInitFailure) {
  ScriptedServer server({Step::Reply(500)});
  ProcessResult run = run_fixture("init-error", {{"AWS_LAMBDA_RUNTIME_API", server.address()}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("failed to POST to " + server.url(kInitError) +
                         ": got unexpected status code: 500\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(last_message(run.err), "init step failed with Missing: TABLE_NAME is not set");
}

TEST(InitStep, OverTheLegacyInterfaceTheFailureIsLoggedOnly) {
  ScriptedServer server;
  // Both interfaces are offered. The legacy port takes precedence, and the server stays reachable
  // to show that nothing is posted to it.
  ProcessResult run = run_fixture(
      "init-error", {{"_LAMBDA_SERVER_PORT", "0"}, {"AWS_LAMBDA_RUNTIME_API", server.address()}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(last_message(run.err), "init step failed with Missing: TABLE_NAME is not set");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(InitStep, ASucceedingStepRunsOnceBeforeTheFirstPoll) {
  ScriptedServer server({invocation("i-1"), Step::Reply(202), invocation("i-2"), Step::Reply(202)});
  ProcessResult run = run_fixture("init-ok", {{"AWS_LAMBDA_RUNTIME_API", server.address()}});
  // "set up" appears once for two invocations, and before either of them.
  EXPECT_EQ(run.out, "set up\nready\nready\n");
  ASSERT_EQ(server.request_count(), 5u);
  EXPECT_EQ(server.request(0).target, kApi + "next");
  // The handler returns what the init step stored, so the step's effect was in place when the
  // first invocation ran.
  EXPECT_EQ(server.request(1).body, "\"set up\"");
}

// ---- The shutdown hook --------------------------------------------------------------------

TEST(Shutdown, SigtermRunsTheHooksOnceLatestFirstThenExitsZero) {
  // The reply is held back, which keeps the function waiting in its poll. If the 500 arrived, the
  // loop would end by itself and the test would prove nothing about the signal.
  ScriptedServer server({Step::Reply(500).held()});
  ProcessOptions options;
  options.path = self_path();
  options.env = {{kFixtureVariable, "shutdown"}, {"AWS_LAMBDA_RUNTIME_API", server.address()}};
  test_support::Process function(options);
  // Once the poll has been seen, start() has been entered and the hooks are registered, so the
  // signals cannot come too early. The second signal must not run the hooks again.
  ASSERT_TRUE(server.wait_for_requests(1)) << "the function polls, idle";
  ::kill(function.pid(), SIGTERM);
  ::kill(function.pid(), SIGTERM);
  ProcessResult run = function.wait();
  // Only after the process has ended, so that the held reply cannot be what ended it.
  server.release();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "second hook\nfirst hook\n");
  // Hooks can write to the log as well as to standard output, and their output is complete before
  // the process exits.
  EXPECT_EQ(last_message(run.err), "first hook logged");
}

TEST(Shutdown, WithoutAHookSigtermKeepsItsDefaultAction) {
  ScriptedServer server({Step::Reply(500).held()});
  ProcessOptions options;
  // No path and no role, so this is the default program, which registers no hook.
  options.env = {{"AWS_LAMBDA_RUNTIME_API", server.address()}};
  test_support::Process function(options);
  ASSERT_TRUE(server.wait_for_requests(1));
  ::kill(function.pid(), SIGTERM);
  ProcessResult run = function.wait();
  server.release();
  // Death by the signal itself and not an exit with a status, which shows that no handler was
  // installed for it.
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(run.err, "");
}

}  // namespace

// Run as the test function when a test starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  // Comes before GoogleTest is initialised, so a child with a role never runs tests or prints
  // their output.
  if (const char* role = std::getenv(kFixtureVariable); role != nullptr) {
    const std::string_view what = role;
    if (what == "init-error") {
      function_service::start(
          [] {
            return HandlerError{"TABLE_NAME is not set", "cfg::Missing"};
          },
          [] {});
    }
    if (what == "init-throw") {
      function_service::start(
          []() -> Result { throw std::runtime_error("cannot reach the table"); }, [] {});
    }
    if (what == "init-newline") {
      function_service::start(
          [] {
            // The length is given because the text contains a NUL: three letters, a newline, three
            // letters, the NUL and the DEL make 9 bytes. Without it the string would end before
            // the NUL.
            return HandlerError{std::string("one\ntwo\0\x7f", 9), "Bad\r\nX-Injected: yes"};
          },
          [] {});
    }
    if (what == "init-throw-text") {
      // Throws a const char*, which is not a std::exception and so has no what() to take the
      // message from.
      function_service::start([]() -> Result { throw "thrown as text"; }, [] {});
    }
    if (what == "init-ok") {
      // Static, so that both functions can use it without a capture: the init step fills it and
      // the handler returns it.
      static std::string state;
      function_service::start(
          [] {
            state = "set up";
            function_service::write_stdout("set up\n");
          },
          [] {
            function_service::write_stdout("ready\n");
            return state;
          });
    }
    if (what == "shutdown") {
      // Registered first and so run last; the test expects the two lines in the reverse of this
      // order.
      function_service::on_shutdown([] {
        function_service::write_stdout("first hook\n");
        function_service::log_line("first hook logged");
      });
      function_service::on_shutdown([] { function_service::write_stdout("second hook\n"); });
      // Called after both hooks are registered, because it goes into the polling loop. The handler
      // itself is never given an invocation in this test.
      function_service::start([] {});
    }
    // Reached by a role that no branch knows. The status differs from the 0 and 1 that the tests
    // check for, so a mistyped role is not taken for a result.
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
