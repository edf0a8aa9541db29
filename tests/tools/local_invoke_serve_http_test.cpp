// The HTTP side of the local invoke tool's endpoint (--serve), spoken to byte by byte: strict
// request heads, only the user's own callers, time-outs and the bound on connections, and
// escaped output. The function is the greeting, or this test program run as one
// (LOCAL_INVOKE_SERVE_HTTP_TEST_FUNCTION set).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"
#include "tests/support/output_text.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"

namespace {

using function_service::Context;
using function_service::Result;
using test_support::count;
using test_support::invoke_path;
using test_support::invoke_request;
using test_support::ProcessResult;
using test_support::RawConnection;
using test_support::Served;

// Each test starts the tool as a process of its own, speaks raw HTTP to its port and judges it by
// the reply, by whether the connection stays open and by the output collected. The greeting
// function prints a line per run, so counting those lines shows whether a refused request still
// reached it. Tests that need a function that waits or prints control bytes serve this very
// program with the variable below set, which makes main start fixture_handler instead of the
// tests. No state passes from one test to the next.
const char kFixtureVariable[] = "LOCAL_INVOKE_SERVE_HTTP_TEST_FUNCTION";

// Payloads are compared as raw JSON text, so the quotes are part of the match. "hold" polls until
// the file named by HOLD_RELEASE exists, which lets a test decide when the invocation ends; the
// variable must be set whenever "hold" is sent, because getenv's result goes straight into a path.
// Any other payload falls through to the "ok" reply at once.
Result fixture_handler(const Context&, std::string_view payload) {
  if (payload == "\"hold\"") {
    while (!std::filesystem::exists(std::getenv("HOLD_RELEASE"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (payload == "\"escape\"") {
    // One line mixes what a terminal would act on: ESC ] 0; up to BEL sets a title, the carriage
    // return lets "forged" overwrite the start of the line, and C2 9B is U+009B in UTF-8, a
    // control character beyond ASCII. FF is not valid UTF-8 at all, and the tab is the one control
    // byte expected to survive.
    std::fputs("tab\there\x1b]0;pwned\x07\rforged  result  | x\xc2\x9b\xff\n", stdout);
    // When stdout is not a terminal it is buffered in blocks, so without the flush the line could
    // still sit in this process when the reply goes out.
    std::fflush(stdout);
    function_service::log_line("\x1b[2Jcleared");
  }
  return boost::json::value("ok");
}

// Parses with an error code so that a bad body fails an expectation instead of throwing out of the
// test. An empty body is not JSON and gives false; the type of "message" is not checked.
bool valid_json_error(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);  // UTF-8 checked
  return !ec && doc.is_object() && doc.as_object().contains("message");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Malformed or ambiguous requests are answered, never run and never reset; a connection whose
// framing is in doubt is closed after the answer.
TEST(ServeStrictHttp, EachRequestIsAnsweredAndOnlyWellFramedOnesKeepTheConnection) {
  Served served({BOOTSTRAP_PATH});
  ASSERT_NE(served.port(), 0) << served.out();
  const std::string P = invoke_path();
  // The two flags at the end default to false, so most rows stop at closed. closed tells whether
  // the server must drop the connection after its answer; when it is false the test sends a second
  // request on the same connection to prove it is still usable.
  struct Case {
    const char* name;
    std::string bytes;  // HOST stands for 127.0.0.1:port
    int status;
    bool closed;
    bool shut_write = false;  // the client sends nothing more
    bool bytewise = false;    // sent a byte at a time, so that reads see each line's edges
  };
  // Accepted with 200, while the 16,384 byte header further down gets 431: the two rows hold the
  // limit between them.
  const std::string big(12000, 'a');
  std::string many;
  // No line here is longer than 11 bytes, but together they come to about 109 KB, so this row
  // tests the size of the whole head rather than of one header.
  for (int i = 0; i < 10000; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  // Refusals do not all close: a 404 or 405 for a request whose end is clear leaves the connection
  // open, while a doubtful length or coding closes it. In the gzip row a second request follows in
  // the same bytes; if the server read on after the 400 it would run that one, and the count at
  // the end would be too high. The NUL is built with std::string(1, '\0') because a literal
  // converted to a string would stop there.
  const std::vector<Case> cases = {
      {"content length", "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}",
       200, false},
      {"chunked",
       "POST " + P +
           " HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       200, false},
      {"absolute form",
       "POST http://HOST" + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n", 200, false},
      {"empty line first", "\r\nPOST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n",
       200, false},
      {"a large header",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n",
       200, false},
      {"HTTP/1.0 without Host", "POST " + P + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 200, true},
      {"coding not chunked, a second request after it",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip\r\n\r\nPOST " + P +
           " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n",
       400, true},
      {"unknown coding before chunked",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501, true},
      {"chunked twice",
       "POST " + P +
           " HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"length and coding",
       "POST " + P +
           " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 5\r\nTransfer-Encoding: "
           "chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"coding and length",
       "POST " + P +
           " HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\nContent-Length: "
           "5\r\n\r\n0\r\n\r\n",
       400, true},
      {"garbage request line", "HELLO THERE\r\n\r\n", 400, true},
      {"another major version", "POST " + P + " HTTP/9.9\r\nHost: HOST\r\n\r\n", 505, true},
      {"malformed version", "POST " + P + " HTTP/1.x\r\nHost: HOST\r\n\r\n", 400, true},
      {"length not a number",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: abc\r\n\r\n", 400, true},
      {"negative length", "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: -1\r\n\r\n",
       400, true},
      {"length as a list",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2, 2\r\n\r\n{}", 400, true},
      {"length twice",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, true},
      {"bad chunk size",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
       400, true},
      {"NUL in a header",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nX-A: a" + std::string(1, '\0') +
           "b\r\nContent-Length: 0\r\n\r\n",
       400, true},
      {"space before the colon",
       "POST " + P + " HTTP/1.1\r\nHost : HOST\r\nContent-Length: 0\r\n\r\n", 400, true},
      {"folded header",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n", 400,
       true},
      {"bare LF", "POST " + P + " HTTP/1.1\nHost: HOST\nContent-Length: 0\n\n", 400, true},
      {"body cut short",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 10\r\n\r\n{\"a\"", 400, true,
       true},
      {"head cut short", "POST " + P + " HTTP/1.1\r\nHost: HOST\r\n", 400, true, true},
      {"a 16 KiB header",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nX-Big: " + std::string(16384, 'a') + "\r\n\r\n",
       431, true},
      {"10,000 headers", "POST " + P + " HTTP/1.1\r\nHost: HOST\r\n" + many + "\r\n", 431, true},
      {"a 1 MB target", "POST /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: HOST\r\n\r\n",
       414, true},
      {"HTTP/1.1 without Host", "POST " + P + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, true},
      {"Host twice", "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nHost: HOST\r\n\r\n", 400, true},
      {"Host with user", "POST " + P + " HTTP/1.1\r\nHost: me@HOST\r\n\r\n", 400, true},
      {"relative target", "POST functions HTTP/1.1\r\nHost: HOST\r\n\r\n", 400, true},
      {"byte 0xFF in the target", "POST /\xff HTTP/1.1\r\nHost: HOST\r\n\r\n", 400, true},
      {"path of invalid UTF-8",
       "POST /x%C3%28%FF HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n", 404, false},
      {"content length, a byte at a time",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}", 200, false, false,
       true},
      {"folded header, a byte at a time",
       "POST " + P + " HTTP/1.1\r\nHost: HOST\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n", 400,
       true, false, true},
      {"bare LF, a byte at a time", "POST " + P + " HTTP/1.1\r\nHost: HOST\nX-A: a\r\n\r\n", 400,
       true, false, true},
      {"HEAD of the invoke path", "HEAD " + P + " HTTP/1.1\r\nHost: HOST\r\n\r\n", 405, false},
      {"HEAD of another path", "HEAD /nothing HTTP/1.1\r\nHost: HOST\r\n\r\n", 404, false},
  };
  // The port is known only once the tool is up, so the rows carry a placeholder that is filled in
  // just before sending.
  const std::string host = "127.0.0.1:" + std::to_string(served.port());
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.connected());
    const std::string bytes = replaced(c.bytes, "HOST", host);
    if (c.bytewise) {
      for (char b : bytes) {
        // The pause makes it likely that each byte arrives by itself, so the parser has to cope
        // with a CR whose LF has not come yet.
        connection.send(std::string_view(&b, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      connection.send(bytes);
    }
    // Closing only the write side shows the server the end of the input while it can still answer.
    // It can then reply 400 at once instead of waiting for the rest until a time-out.
    if (c.shut_write) connection.shut_write();
    // A reply to HEAD carries no body even if its headers give a length, so read_reply is told not
    // to expect one. The error type is still checked for HEAD, as it travels in a header.
    const bool head_only = c.bytes.starts_with("HEAD");
    RawConnection::Reply reply = connection.read_reply(head_only);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) ++ran;
    if (c.status >= 400) {
      EXPECT_EQ(reply.headers.count("x-amzn-errortype"), 1u);
      if (!head_only) {
        EXPECT_TRUE(valid_json_error(reply.body)) << reply.body;
      }
    }
    if (c.closed) {
      EXPECT_TRUE(connection.closed());
    } else {
      // A reply to HEAD with a body would show here as a garbled second reply.
      connection.send(invoke_request(served.port()));
      EXPECT_EQ(connection.read_reply().status, 200);
      ++ran;
    }
  }
  ProcessResult run = served.stop();
  // Seven rows are answered 200 and nine rows leave the connection open for a follow-up that also
  // runs, so 16 greetings are expected. A refused request that ran anyway would make it more.
  EXPECT_EQ(count(run.out, " stdout  | Hello world!\n"), static_cast<std::size_t>(ran)) << run.out;
}

// A web page can reach a loopback port: what a browser marks as coming from another site, or
// addressed to another name (DNS rebinding), is refused before the function runs.
TEST(ServeCallers, OnlyTheUsersOwnClientsRunTheFunction) {
  // Both servers get the same rows. Under --allow-remote the Host header may name any host or
  // port, but the Origin and Sec-Fetch-Site checks still hold: a foreign page is refused by both.
  Served served({BOOTSTRAP_PATH});
  Served remote({"--allow-remote", BOOTSTRAP_PATH});
  ASSERT_NE(served.port(), 0) << served.out();
  ASSERT_NE(remote.port(), 0) << remote.out();
  struct Case {
    const char* name;
    std::string host;  // PORT stands for the served port
    std::string headers;
    int status;
    int remote_status;  // under --allow-remote
  };
  const std::vector<Case> cases = {
      {"CLI or SDK", "127.0.0.1:PORT", "", 200, 200},
      {"localhost", "LocalHost:PORT", "", 200, 200},
      {"another loopback address", "127.0.0.2:PORT", "", 200, 200},
      {"IPv6 loopback", "[::1]:PORT", "", 200, 200},
      {"rebound name", "rebind.evil.example:PORT", "", 403, 200},
      {"another port", "127.0.0.1:1", "", 403, 200},
      {"no port", "localhost", "", 403, 200},
      {"own origin", "127.0.0.1:PORT", "Origin: http://127.0.0.1:PORT\r\n", 200, 200},
      {"another origin", "127.0.0.1:PORT", "Origin: http://evil.example\r\n", 403, 403},
      {"opaque origin", "127.0.0.1:PORT", "Origin: null\r\n", 403, 403},
      {"same origin fetch", "127.0.0.1:PORT", "Sec-Fetch-Site: same-origin\r\n", 200, 200},
      {"typed by the user", "127.0.0.1:PORT", "Sec-Fetch-Site: none\r\n", 200, 200},
      {"another site's form", "127.0.0.1:PORT",
       "Sec-Fetch-Site: cross-site\r\nContent-Type: application/x-www-form-urlencoded\r\n", 403,
       403},
      {"a page on another port", "127.0.0.1:PORT",
       "Origin: http://127.0.0.1:3000\r\nSec-Fetch-Site: same-site\r\nContent-Type: text/plain\r\n",
       403, 403},
  };
  int ran = 0, remote_ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Served* s : {&served, &remote}) {
      const std::string port = std::to_string(s->port());
      RawConnection connection(s->port());
      // Each headers value is empty or ends in CRLF, so it can be placed before Content-Length
      // without leaving a blank line that would end the head early.
      connection.send("POST " + invoke_path() +
                      " HTTP/1.1\r\nHost: " + replaced(c.host, "PORT", port) + "\r\n" +
                      replaced(c.headers, "PORT", port) + "Content-Length: 2\r\n\r\n{}");
      RawConnection::Reply reply = connection.read_reply();
      const int want = s == &served ? c.status : c.remote_status;
      EXPECT_EQ(reply.status, want) << reply.body;
      // The conditional yields the counter itself, not a copy, so the increment lands on the count
      // of the server just asked.
      if (want == 200) ++(s == &served ? ran : remote_ran);
      if (want == 403) {
        EXPECT_EQ(reply.headers["x-amzn-errortype"], "AccessDeniedException");
        EXPECT_TRUE(valid_json_error(reply.body)) << reply.body;
      }
    }
  }
  ProcessResult run = served.stop();
  // Seven rows expect 200 here. The remote server expects ten, the three more being the rows
  // refused only for their Host.
  EXPECT_EQ(count(run.out, " stdout  | Hello world!\n"), static_cast<std::size_t>(ran)) << run.out;
  run = remote.stop();
  EXPECT_EQ(count(run.out, " stdout  | Hello world!\n"), static_cast<std::size_t>(remote_ran))
      << run.out;
}

// Bytes from a caller or the function that a terminal would act on (a title, a cleared screen,
// a carriage return over a line) reach the operator escaped; the function's tabs stay.
TEST(ServeOutput, ControlBytesFromCallersAndTheFunctionAreEscaped) {
  Served served({test_support::self_path()}, {{kFixtureVariable, "1"}});
  ASSERT_NE(served.port(), 0) << served.out();
  RawConnection connection(served.port());
  connection.send(invoke_request(served.port(), "\"escape\""));
  EXPECT_EQ(connection.read_reply().status, 200);
  const std::string port = std::to_string(served.port());
  // The function name in the path is percent-encoded, so the request head itself is well formed.
  // Decoded, it holds ESC, BEL, CR LF and U+009B, and the tool prints that name when it reports
  // the function as not found.
  connection.send("POST " + invoke_path("x%1b%5d0%3bpwned%07%0d%0aforged%c2%9b") +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(connection.read_reply().status, 404);
  ProcessResult run = served.stop();
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the first check. Such bytes pass here, which is why U+009B is looked for on its own below.
  for (unsigned char c : run.out) {
    EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "byte " << int(c) << " in " << run.out;
    EXPECT_NE(c, 0x7f);
  }
  EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\nforged"), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find(" stdout  | tab\there\\x1b]0;pwned\\a\\rforged  result  | x\\u009b\\xff\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\\x1b[2Jcleared"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Function not found: arn:aws:lambda:us-east-1:000000000000:function:"
                         "x\\x1b]0;pwned\\a\\r\\nforged\\u009b\n"),
            std::string::npos)
      << run.out;
}

// Connections that send nothing, or stop halfway, are closed after the time-outs: an idle one
// silently, a half-sent request with 408.
TEST(ServeConnections, SilentIdleAndHalfSentConnectionsAreClosed) {
  // Both time-outs are cut to one second to keep the test short.
  Served served({"--header-timeout", "1", "--idle-timeout", "1", BOOTSTRAP_PATH});
  ASSERT_NE(served.port(), 0) << served.out();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string first;  // a whole request, answered 200, or ""
    std::string then;   // sent and never finished
    int status;         // 0: closed without an answer
  };
  // What counts is whether any byte of a next request has come. With none the connection is merely
  // idle and closes without a word, whether or not it was used before; with a partial head, or 1
  // of 10 body bytes, the client is owed a 408.
  const std::vector<Case> cases = {
      {"silent from the start", "", "", 0},
      {"idle after a reply", invoke_request(served.port()), "", 0},
      {"half a head", "", "POST " + invoke_path() + " HTTP/1.1\r\n" + host, 408},
      {"half a head after a reply", invoke_request(served.port()),
       "POST " + invoke_path() + " HTTP/1.1\r\n", 408},
      {"half a body", "",
       "POST " + invoke_path() + " HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n{", 408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(served.port());
    if (!c.first.empty()) {
      connection.send(c.first);
      EXPECT_EQ(connection.read_reply().status, 200);
    }
    connection.send(c.then);
    if (c.status != 0) {
      RawConnection::Reply reply = connection.read_reply();
      EXPECT_EQ(reply.status, c.status);
      EXPECT_TRUE(valid_json_error(reply.body)) << reply.body;
    }
    EXPECT_TRUE(connection.closed());
  }
}

// Past the bound, the connection idle the longest makes room, with one line saying so; when
// none is idle the newcomer hears why it is turned away.
TEST(ServeConnections, PastTheBoundTheLongestIdleConnectionMakesRoom) {
  // Declared before the server and so destroyed after it, since the functions poll for a file in
  // this folder. The file must not exist yet, or "hold" would return at once.
  test_support::Scratch scratch("local_invoke_serve_http_test");
  const std::string release = scratch.dir + "/release";
  // A concurrency of 2 lets both surviving connections be held at the same time, which is the only
  // way to have none of them idle.
  Served served({"--max-connections", "2", "--concurrency", "2", test_support::self_path()},
                {{kFixtureVariable, "1"}, {"HOLD_RELEASE", release}});
  ASSERT_NE(served.port(), 0) << served.out();
  RawConnection first(served.port()), second(served.port());
  for (RawConnection* c : {&first, &second}) {
    c->send(invoke_request(served.port()));
    EXPECT_EQ(c->read_reply().status, 200);
    // A connection counts as idle once its thread is back reading, a moment after the answer
    // arrived: give the first one that moment, so that it is the longest idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // This is one connection over the bound of 2. The first has been idle the longest and gives way;
  // the second must still answer afterwards, which shows that just one was dropped.
  RawConnection third(served.port());
  third.send(invoke_request(served.port()));
  EXPECT_EQ(third.read_reply().status, 200);
  EXPECT_TRUE(first.closed());
  second.send(invoke_request(served.port()));
  EXPECT_EQ(second.read_reply().status, 200);
  // Both now wait for invocations that hold, one on each instance: none can be closed for
  // the next.
  second.send(invoke_request(served.port(), "\"hold\""));
  third.send(invoke_request(served.port(), "\"hold\""));
  const std::string started = " invoke  | RequestResponse on instance ";
  // Four invocations have been made by now: one each on the first and third connections and two on
  // the second. The two holds bring the count to 6. The wait, up to 30 seconds, is needed because
  // a connection whose hold had not started could still count as idle and be closed to admit the
  // fourth.
  for (int i = 0; i < 6000 && count(served.out(), started) < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(count(served.out(), started), 6u) << served.out();
  RawConnection fourth(served.port());
  fourth.send(invoke_request(served.port()));
  RawConnection::Reply refused = fourth.read_reply();
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(valid_json_error(refused.body)) << refused.body;
  EXPECT_TRUE(fourth.closed());
  // Only the existence of the file matters, so it is empty. It has to be written before the
  // replies are read, as both invocations wait for it.
  scratch.write("release", "");
  EXPECT_EQ(second.read_reply().status, 200);
  EXPECT_EQ(third.read_reply().status, 200);
  ProcessResult run = served.stop();
  // Two newcomers went past the bound, the third and the fourth, yet the line appears once in the
  // whole run.
  EXPECT_EQ(count(run.out, "2 connections open, the bound"), 1u) << run.out;
}

}  // namespace

// Run as the test function when the tool starts this program; as the tests otherwise.
int main(int argc, char** argv) {
  // This check comes before anything of the test framework: the tool starts this same program as
  // its function, and running the tests there would start further tools.
  if (std::getenv(kFixtureVariable) != nullptr) {
    // Static, so the context lives until the process exits.
    static const Context base;
    function_service::start(base, fixture_handler);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
