// The Runtime API transport end to end: the built bootstrap against a scripted Runtime API, and
// the transport in this process with a handler that records what it was given.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "runtime_api/transport.h"
#include "tests/support/allocations.h"
#include "tests/support/empty_root.h"
#include "tests/support/last_line.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/user_agent.h"

namespace {

using test_support::user_agent;

using test_support::Headers;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::ScriptedServer;
using test_support::Step;

// Ends in a slash so that "next", or a request ID with "/response" or "/error", can be appended
// directly. It serves both as the request target a server records and, through server.url, as part
// of the full URLs in log messages.
const std::string kApi = "/2018-06-01/runtime/invocation/";
// The bootstrap's handler prints this once per call, so the number of copies on standard output
// tells a test how many invocations reached the handler.
const std::string kGreeting = "Hello world!\n";

// The headers of an ordinary invocation that parses without error. Tests derive their odd cases
// from this set through with(), so a change here reaches nearly every script below.
Headers invocation_headers(const std::string& id) {
  return {
      {"Lambda-Runtime-Aws-Request-Id", id},
      {"Lambda-Runtime-Deadline-Ms", "4102444800000"},
      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:eu-west-1:123456789012:function:f"},
      {"Lambda-Runtime-Trace-Id", "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Sampled=1"},
      {"Content-Type", "application/json"},
  };
}

// The headers with `name` set to `value`, or removed when there is no value.
Headers with(Headers headers, const std::string& name, std::optional<std::string> value) {
  // The name is compared byte for byte, so it must be spelled as in invocation_headers; another
  // spelling would leave the old header in place and add a second one. Every header of that name
  // goes.
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  // An empty string is a value, not an absence: "" sends the header with nothing after the colon,
  // while std::nullopt leaves it out. The deadline cases test both. A replaced header moves to the
  // end of the list.
  if (value) headers.emplace_back(name, *value);
  return headers;
}

// A poll reply that hands out one invocation. The ID matters to the tests because the runtime
// builds the URL of its next post from it.
Step invocation(const std::string& id, std::string_view body = "{}") {
  return Step::Reply(200, invocation_headers(id), body);
}

// An invocation that differs from the ordinary one in a single header, so that a failure can be
// put down to that header alone.
Step invocation_with(const std::string& id, const std::string& name,
                     std::optional<std::string> value) {
  return Step::Reply(200, with(invocation_headers(id), name, std::move(value)), "{}");
}

// Sanitizers reserve more address space than any limit below allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimits = false;
#else
// Read at run time by the failure test, which adds its memory-limited case only when this is true.
constexpr bool kAddressSpaceLimits = true;
#endif

// `memory_limit_kib`, when not 0, limits the bootstrap's address space (ulimit -v).
ProcessResult run_bootstrap(const std::string& address, std::map<std::string, std::string> env = {},
                            std::size_t memory_limit_kib = 0) {
  ProcessOptions options;
  options.env = std::move(env);
  // Set after the caller's variables are taken over, so the scripted server's address wins even if
  // the map already held this name.
  options.env["AWS_LAMBDA_RUNTIME_API"] = address;
  // The shell sets the limit on itself and then execs the bootstrap, which inherits it and takes
  // the shell's place, so the exit status and output are the bootstrap's own. The argument after
  // the -c script becomes $0, which carries the path without any quoting trouble.
  if (memory_limit_kib != 0) {
    options.args = {"-c", "ulimit -v " + std::to_string(memory_limit_kib) + " && exec \"$0\"",
                    options.path};
    // Must come after args is built, because args takes the bootstrap's path from this same field.
    options.path = "/bin/sh";
  }
  return test_support::run_process(options);
}

// The step's reply with its status line replaced by `line`.
Step with_status_line(Step step, const std::string& line) {
  // Only the text before the first CRLF is replaced. The CRLF itself stays, so `line` must come
  // without one.
  step.bytes.replace(0, step.bytes.find("\r\n"), line);
  return step;
}

// A gzip stream of `size` zero bytes, made piece by piece: small, however large it inflates.
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  // Window bits of 15 ask for the largest window, and the added 16 makes zlib write a gzip header
  // and trailer instead of its own.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // One buffer of 1 MiB is fed again and again, so the uncompressed data is never held in full.
  // For 64 MiB + 1 bytes there are 65 rounds: 64 full pieces and a last one of a single byte.
  std::string zeros(1 << 20, '\0'), out;
  char chunk[1 << 16];
  for (std::size_t left = size;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(piece);
    // The finish flag goes with the piece that brings `left` to 0. For a size of 0 that is the
    // first, empty piece, which still yields a complete gzip stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output chunk may mean deflate has more to write, so it is called until it leaves room
    // over. Only then is the whole piece consumed and may the next round point next_in at new
    // input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = deflate(&z, flush);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// A chunked reply head with `headers` and a body of `size` bytes of `fill` in 1 MiB chunks, with
// the last chunk and the end of the body.
std::string chunked_reply(int status, Headers headers, std::size_t size, char fill = 'x') {
  // `headers` is the function's own copy, so the caller's list stays without the transfer coding
  // and can be reused.
  headers.emplace_back("Transfer-Encoding", "chunked");
  std::string raw = test_support::reply(status, headers);
  const std::string chunk(std::size_t{1} << 20, fill);
  for (std::size_t left = size; left > 0;) {
    const std::size_t piece = std::min(left, chunk.size());
    char size_line[32];
    // Chunk sizes are hexadecimal on the wire: a full 1 MiB chunk is announced as "100000", and
    // the odd byte of a body of 64 MiB + 1 as "1".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece);
    raw += size_line;
    raw.append(chunk, 0, piece);
    raw += "\r\n";
    left -= piece;
  }
  // The zero-length chunk ends the body and the empty line after it ends an empty trailer section.
  // A size of 0 skips the loop and sends just this.
  return raw + "0\r\n\r\n";
}

using test_support::lines_of;

// The message of a log line once its "YYYY/MM/DD HH:MM:SS " prefix is checked, or nothing.
std::optional<std::string> log_message(const std::string& line) {
  // A 'd' stands for one digit and every other character for itself. Only the shape is checked, so
  // "9999/99/99 99:99:99 " passes too. A line that holds the prefix alone gives an empty message,
  // which is not the same as no message.
  const std::string_view pattern = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < pattern.size()) return {};
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return {};
  }
  return line.substr(pattern.size());
}

// The message of the last line on standard error, which must be a whole log line.
std::string last_message(const std::string& err) {
  std::vector<std::string> lines = lines_of(err);
  std::optional<std::string> message;
  if (err.ends_with("\n") && !lines.empty()) message = log_message(lines.back());
  return message ? *message : "<no log line at the end of: " + err + ">";
}

// The full URL of the poll as the runtime's messages quote it. It contains the server's address,
// so it has to be built anew for each server.
std::string poll_url(const ScriptedServer& server) {
  return server.url(kApi + "next");
}

// Where every scripted run ends: the fallback answers the next poll with 500.
std::string ended_by_fallback(const ScriptedServer& server) {
  return "failed to GET " + poll_url(server) + ": got unexpected status code: 500";
}

// Replaces from left to right and goes on after the inserted text, so a `to` that contains `from`
// is not expanded again. `from` must not be empty: an empty string is found at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The service's reply to a post carries nothing the runtime needs, however large: it is read to
// its end and dropped, and the next poll goes out on the same connection.
TEST(ApiTransport, PollsRunsPostsNullAndPollsAgainOnTheSameConnection) {
  const std::size_t kLarge = std::size_t{8} << 20;
  struct Case {
    const char* name;
    Step first_post_reply;
    // Defaults to an ordinary invocation, so that most cases vary only the reply to the post and
    // leave this out.
    Step first_poll_reply = invocation("id-1");
  };
  const std::vector<Case> cases = {
      {"empty", Step::Reply(202)},
      // Status lines that HTTP/1.1 clients take: read as HTTP/1.1, so the connection is kept.
      {"post reply of a later minor version",
       with_status_line(Step::Reply(202), "HTTP/1.2 202 Accepted")},
      {"post reply without reason phrase", with_status_line(Step::Reply(202), "HTTP/1.1 202")},
      {"poll reply of a later minor version", Step::Reply(202),
       with_status_line(invocation("id-1"), "HTTP/1.2 200 OK")},
      {"poll reply without reason phrase", Step::Reply(202),
       with_status_line(invocation("id-1"), "HTTP/1.1 200")},
      {"large, with a length", Step::Reply(202, {}, std::string(kLarge, 'x'))},
      {"large, chunked", Step::Reply(chunked_reply(202, {}, kLarge))},
      {"as large as a body may be", Step::Reply(202, {}, std::string(std::size_t{64} << 20, 'y'))},
      {"large once inflated",
       Step::Reply(202, {{"Content-Encoding", "gzip"}}, gzip_of_zeros(kLarge))},
  };
  // Concurrency unset, empty or 1 is the same loop, to the byte.
  const std::optional<std::string> concurrency[] = {std::nullopt, "", "1"};
  for (const Case& c : cases) {
    // The baseline belongs to one case and is shared by its three concurrency settings. It must
    // start empty for each case, because the first run is the one that fills it.
    std::vector<std::string> first_raw;
    for (const std::optional<std::string>& workers : concurrency) {
      SCOPED_TRACE(c.name + std::string(" with AWS_LAMBDA_MAX_CONCURRENCY ") +
                   (workers ? "\"" + *workers + "\"" : "unset"));
      // Four scripted replies serve two whole invocations. The fifth request, the third poll,
      // falls to the fallback and its 500 stops the process, which is why five requests are
      // expected and the exit status is 1.
      ScriptedServer server({c.first_poll_reply, c.first_post_reply, invocation("id-2"),
                             Step::Reply(202, {}, "{\"status\":\"OK\"}")});
      std::map<std::string, std::string> env;
      if (workers) env["AWS_LAMBDA_MAX_CONCURRENCY"] = *workers;
      ProcessResult result = run_bootstrap(server.address(), env);
      EXPECT_EQ(result.out, kGreeting + kGreeting);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(last_message(result.err), ended_by_fallback(server));

      auto requests = server.requests();
      // An assertion that stops the test, because the loop below indexes `targets`, which has
      // exactly five entries.
      ASSERT_EQ(requests.size(), 5u);
      const std::string targets[] = {kApi + "next", kApi + "id-1/response", kApi + "next",
                                     kApi + "id-2/response", kApi + "next"};
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const RecordedRequest& r = requests[i];
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(r.target, targets[i]);
        // All five requests must arrive on the first connection. That holds only if the reply to
        // the first post was read to its end; leftover bytes would otherwise stand in front of the
        // next poll's reply.
        EXPECT_EQ(r.connection, 1);
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.header("User-Agent"), user_agent());
        EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
        // Polls and posts take turns, so requests 0, 2 and 4 are polls and 1 and 3 are posts.
        if (i % 2 == 0) {
          EXPECT_EQ(r.method, "GET");
          EXPECT_EQ(r.body, "");
        } else {
          EXPECT_EQ(r.method, "POST");
          // The handler returns an empty result, which goes out as the four bytes of a JSON null;
          // hence the Content-Length of 4.
          EXPECT_EQ(r.body, "null");
          EXPECT_EQ(r.header("Content-Type"), "application/json");
          EXPECT_EQ(r.header("Content-Length"), "4");
        }
      }
      std::vector<std::string> raw;
      for (const RecordedRequest& r : requests) {
        // Each run has a server of its own, so the address inside the raw request differs from run
        // to run. It is masked to leave only differences the runtime itself makes.
        raw.push_back(replace_all(r.raw, server.address(), "$ADDRESS"));
      }
      // The first run, with the variable unset, becomes the baseline and is then compared with
      // itself; the runs with "" and "1" are held against it byte for byte.
      if (first_raw.empty()) first_raw = raw;
      EXPECT_EQ(raw, first_raw);
    }
  }
}

// Each way an exchange can fail ends the process with its own last log line. In the expected
// messages $NEXT is the poll URL and $BASE the base URL; a trailing "..." means the rest is the
// HTTP client's own text.
TEST(ApiTransport, EachFailureEndsTheProcessWithItsMessage) {
  const std::string kParse = "unexpected error occurred when parsing the invoke: ";
  const std::string kResult =
      "unexpected error occurred when sending the function functionResponse to the API: ";
  const std::string kError =
      "unexpected error occurred when sending the function error to the API: ";
  const std::string kBadDeadline =
      kParse + "failed to parse contents of header: Lambda-Runtime-Deadline-Ms";
  const std::string kDeadline = "Lambda-Runtime-Deadline-Ms";
  // Each reply points back at the poll path. The matching case expects exactly ten requests, so
  // the client gives up on the tenth redirect instead of following it.
  std::vector<Step> ten_redirects(10, Step::Reply(302, {{"Location", kApi + "next"}}));
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string message;
    // The exact number of requests sent. It shows that a failed exchange is not repeated: a post
    // that is reset after it was written still counts as 2, the poll and that one post.
    std::size_t requests;
    // Whether the handler ran before the failure. It stays false when the poll or the parsing of
    // the invocation fails, and also when the error post fails, since a bad client context is
    // reported without calling the handler.
    bool greeted = false;
    std::size_t memory_limit_kib = 0;  // see run_bootstrap
  };
  // Marks the body as gzip; what it inflates to depends on the body each case pairs with it.
  Headers bomb = invocation_headers("big");
  bomb.emplace_back("Content-Encoding", "gzip");
  const std::string kTooLarge =
      "failed to read the invoke payload: http: response body larger than 64 MiB";
  // The limit is inclusive. The test above lets a post reply of exactly this size through, so the
  // cases here go one byte over it, by announced length, by chunks and by inflated size.
  const std::size_t kCap = std::size_t{64} << 20;
  std::vector<Case> cases = {
      {"poll gets no reply", {Step::Close()}, "failed to get the next invoke: ...", 1},
      {"poll is reset", {Step::Reset()}, "failed to get the next invoke: ...", 1},
      {"poll gets 204",
       {Step::Reply(204)},
       "failed to GET $NEXT: got unexpected status code: 204",
       1},
      {"poll gets 404",
       {Step::Reply(404, {}, "{\"errorType\":\"x\"}")},
       "failed to GET $NEXT: got unexpected status code: 404",
       1},
      {"poll body cut short",
       {Step::Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"").then_close()},
       "failed to read the invoke payload: ...",
       1},
      // The announced length alone fails the read: the body is never sent in full.
      {"poll payload length above the cap",
       {Step::Reply(
           200, with(invocation_headers("big"), "Content-Length", std::to_string(kCap + 1)), "{}")},
       kTooLarge,
       1},
      {"poll payload length far above the cap",
       {Step::Reply(200, with(invocation_headers("big"), "Content-Length", "18446744073709551615"),
                    "{}")},
       kTooLarge,
       1},
      {"chunked poll payload running past the cap",
       {Step::Reply(chunked_reply(200, invocation_headers("big"), kCap + 1))},
       kTooLarge,
       1},
      {"gzip poll payload inflating past the cap",
       {Step::Reply(200, bomb, gzip_of_zeros(kCap + 1))},
       kTooLarge,
       1},
      {"redirect without Location", {Step::Reply(302)}, "failed to get the next invoke: ...", 1},
      {"ten redirects in a row", ten_redirects, "failed to get the next invoke: ...", 10},
      {"deadline missing", {invocation_with("id", kDeadline, std::nullopt)}, kBadDeadline, 1},
      {"deadline empty", {invocation_with("id", kDeadline, "")}, kBadDeadline, 1},
      {"deadline not decimal", {invocation_with("id", kDeadline, "soon")}, kBadDeadline, 1},
      {"deadline with inner space", {invocation_with("id", kDeadline, "5 5")}, kBadDeadline, 1},
      {"deadline fraction", {invocation_with("id", kDeadline, "1.5")}, kBadDeadline, 1},
      {"deadline past 64 bits",
       {invocation_with("id", kDeadline, "9223372036854775808")},
       kBadDeadline,
       1},
      {"cognito identity not JSON",
       {invocation_with("id", "Lambda-Runtime-Cognito-Identity", "{not json")},
       kParse + "failed to unmarshal cognito identity json: ...",
       1},
      {"cognito identity wrongly typed",
       {invocation_with("id", "Lambda-Runtime-Cognito-Identity", "{\"cognitoidentityid\":1}")},
       kParse + "failed to unmarshal cognito identity json: ...",
       1},
      {"result post gets 200",
       {invocation("id-1"), Step::Reply(200)},
       kResult + "failed to POST to $BASEid-1/response: got unexpected status code: 200",
       2,
       true},
      {"result post gets no reply",
       {invocation("id-1"), Step::Close()},
       kResult + "failed to POST to $BASEid-1/response: ...",
       2,
       true},
      {"result post reset once written, never sent again",
       {invocation("id-1"), Step::Reset()},
       kResult + "failed to POST to $BASEid-1/response: ...",
       2,
       true},
      {"result post reply cut short",
       {invocation("id-1"),
        Step::Reply("HTTP/1.1 202 Accepted\r\nContent-Length: 50\r\n\r\n{\"st").then_close()},
       kResult + "something went wrong reading the POST response from $BASEid-1/response: ...",
       2,
       true},
      {"request ID with a control byte",
       {invocation("a\tb")},
       // The fatal line keeps to one line: the tab is written escaped.
       kResult + "failed to construct POST request to $BASEa\\tb/response: ...",
       1,
       true},
      {"request ID with a malformed escape",
       {invocation("a%zz")},
       kResult + "failed to construct POST request to $BASEa%zz/response: ...",
       1,
       true},
      {"error post gets 500",
       {invocation_with("id-1", "Lambda-Runtime-Client-Context", "not json"), Step::Reply(500)},
       kError + "failed to POST to $BASEid-1/error: got unexpected status code: 500",
       2},
  };
  // The limit of 32 << 10 KiB is 32 MiB, while the payload inflates to exactly 64 MiB. That is not
  // over the body cap, so memory is what gives out, and the expected text is left open instead of
  // naming the cap.
  if (kAddressSpaceLimits) {
    // More than the process may hold once inflated: the read fails, the process never aborts.
    cases.push_back({"poll payload larger than memory allows",
                     {Step::Reply(200, bomb, gzip_of_zeros(std::size_t{64} << 20))},
                     "failed to read the invoke payload: ...",
                     1,
                     false,
                     32 << 10});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ProcessResult result = run_bootstrap(server.address(), {}, c.memory_limit_kib);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, c.greeted ? kGreeting : "");
    // The placeholders can be filled in only now, because the server's address is not known until
    // it has started.
    std::string expected = replace_all(c.message, "$NEXT", poll_url(server));
    expected = replace_all(expected, "$BASE", server.url(kApi));
    std::string got = last_message(result.err);
    // For an open-ended message only the part before the dots is compared. The length check after
    // it makes sure that the client's own text does follow, so an empty inner error would fail the
    // test.
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(got.substr(0, expected.size()), expected);
      EXPECT_GT(got.size(), expected.size()) << "the inner error has a text";
    } else {
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(server.request_count(), c.requests);
    // No request may run past the script. A retry or a further poll after the failure would land
    // on the fallback and show up here.
    EXPECT_EQ(server.unscripted(), 0u);
  }
}

// Among them ports outside 1..65535, which a resolver would wrap onto another port: here onto
// that of a server ready to answer.
TEST(ApiTransport, InvalidBaseUrlFailsAtTheFirstPollWithoutSending) {
  ScriptedServer server({invocation("id-1")});
  // Cut down to 16 bits this is the server's own port: for port 40000 it is 105536, and 105536 -
  // 65536 = 40000. A client that let the number wrap would reach the server and be given an
  // invocation.
  const std::string wrapped = std::to_string(server.port() + 65536);
  // Both sides of the valid range are covered, 0 and 65536, as well as 18446744073709551617, which
  // is 2^64 + 1 and would become port 1 in 64-bit arithmetic that wraps.
  const struct {
    std::string address;
    std::string reason;       // the inner error, when it is pinned
    std::string logged = "";  // the address as the one-line log shows it, when it differs
  } cases[] = {
      {"127.0.0.1:abc", ""},
      {"bad host:9001", ""},
      {"[::1:9001", ""},
      {"127.0.0.1:1\n", "", "127.0.0.1:1\\n"},
      {"127.0.0.1:" + wrapped, "invalid port \":" + wrapped + "\" after host"},
      {"[::1]:" + wrapped, "invalid port \":" + wrapped + "\" after host"},
      {"localhost:" + wrapped, "invalid port \":" + wrapped + "\" after host"},
      {"127.0.0.1:65536", "invalid port \":65536\" after host"},
      {"127.0.0.1:0", "invalid port \":0\" after host"},
      {"127.0.0.1:18446744073709551617", "invalid port \":18446744073709551617\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ProcessResult result = run_bootstrap(c.address);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const std::string expected = "failed to construct GET request to http://" +
                                 (c.logged.empty() ? c.address : c.logged) + kApi +
                                 "next: " + c.reason;
    // Without a pinned reason `expected` stops after "next: ", so it is looked for anywhere in
    // standard error and the inner text is left free. With a reason the whole last line has to
    // match.
    if (c.reason.empty()) {
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(last_message(result.err), expected);
    }
  }
  // Checked once after all cases: none of the wrapped ports may have led to this server.
  EXPECT_EQ(server.request_count(), 0u);
}

// Headers that are unusual but readable: the invocation runs and its result goes to the URL
// built from the request ID exactly as it came, encoded only where a path needs it.
TEST(ApiTransport, UnusualHeadersStillGiveAResultAtTheRightUrl) {
  const std::string kDeadline = "Lambda-Runtime-Deadline-Ms";
  const std::string kCognito = "Lambda-Runtime-Cognito-Identity";
  // `target` is where the result post must go. A missing request ID leaves an empty path segment,
  // so the expected target has two slashes in a row before "response"; a non-ASCII ID is escaped
  // byte by byte, C3 A9 becoming %C3%A9.
  struct Case {
    std::string name;
    Headers headers;
    std::string target;
  } cases[] = {
      {"deadline -1", with(invocation_headers("id"), kDeadline, "-1"), kApi + "id/response"},
      {"deadline +5", with(invocation_headers("id"), kDeadline, "+5"), kApi + "id/response"},
      // Leading white space is optional white space in HTTP: it never reaches the runtime.
      {"deadline \" 5\"", with(invocation_headers("id"), kDeadline, " 5"), kApi + "id/response"},
      {"request ID missing",
       with(invocation_headers("x"), "Lambda-Runtime-Aws-Request-Id", std::nullopt),
       kApi + "/response"},
      {"request ID with a space", invocation_headers("a b"), kApi + "a%20b/response"},
      {"request ID with ? and #", invocation_headers("a?b#c"), kApi + "a%3Fb%23c/response"},
      {"request ID not ASCII", invocation_headers("\xc3\xa9"), kApi + "%C3%A9/response"},
      {"lower-case header names",
       {{"lambda-runtime-aws-request-id", "lc"}, {"lambda-runtime-deadline-ms", "1"}},
       kApi + "lc/response"},
      {"client context JSON",
       with(invocation_headers("id"), "Lambda-Runtime-Client-Context", "{\"env\":{\"a\":\"b\"}}"),
       kApi + "id/response"},
      {"cognito members in odd case",
       with(invocation_headers("id"), kCognito,
            R"({"COGNITOIDENTITYID":"eu-west-1:1","cognitoIdentityPoolId":"eu-west-1:p"})"),
       kApi + "id/response"},
      {"cognito RequestId does not move the URL",
       with(invocation_headers("header-id"), kCognito, R"({"RequestId":"json-id"})"),
       kApi + "header-id/response"},
      {"cognito base64 Payload and Deadline object",
       with(invocation_headers("id"), kCognito,
            R"({"Payload":"eyJhIjoxfQ==","Deadline":{"Seconds":1,"Nanos":5}})"),
       kApi + "id/response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One invocation and the reply to its post. The poll that follows gets the fallback, which
    // makes three requests, with the post under test at index 1.
    ScriptedServer server({Step::Reply(200, c.headers, "{}"), Step::Reply(202)});
    ProcessResult result = run_bootstrap(server.address());
    EXPECT_EQ(result.out, kGreeting);
    EXPECT_EQ(last_message(result.err), ended_by_fallback(server));
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.request(1).method, "POST");
    EXPECT_EQ(server.request(1).target, c.target);
    EXPECT_EQ(server.request(1).body, "null");
  }
}

// localhost names are loopback without asking a name service, so the function polls from a
// root that has neither /etc nor a C library; an IP literal needs none either.
TEST(ApiTransport, PollsFromAnEmptyRoot) {
  test_support::EmptyRoot root;
  // When an empty root cannot be set up here, the reason is given as the skip message and nothing
  // is run.
  if (!root.unavailable().empty()) GTEST_SKIP() << root.unavailable();
  // The names cover letter case, a trailing dot and a subdomain of localhost, each of which has to
  // be treated as loopback.
  for (const std::string host : {"localhost", "LocalHost.", "api.localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ScriptedServer server({invocation("id-1"), Step::Reply(202)});
    // The address is put together from the name under test and not taken from the server, so that
    // the function itself must turn the name into an address.
    const std::string address = host + ":" + std::to_string(server.port());
    ProcessResult result =
        test_support::run_process(root.options({{"AWS_LAMBDA_RUNTIME_API", address}}));
    EXPECT_EQ(result.out, kGreeting);
    // Written out in full because the log quotes the host as it was configured, whereas
    // ended_by_fallback uses the server's own form of the address.
    EXPECT_EQ(last_message(result.err),
              "failed to GET http://" + address + kApi + "next: got unexpected status code: 500");
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.request(1).target, kApi + "id-1/response");
  }
}

// A client context that cannot be parsed fails just that invocation: the runtime posts an error
// for it and polls again. A bad deadline or cognito identity, by contrast, ends the process, as
// the failure test shows.
TEST(ApiTransport, ClientContextNotJsonPostsSyntaxErrorAndGoesOn) {
  ScriptedServer server({invocation_with("id-1", "Lambda-Runtime-Client-Context", "not json"),
                         Step::Reply(202), invocation("id-2"), Step::Reply(202)});
  ProcessResult result = run_bootstrap(server.address());
  EXPECT_EQ(result.out, kGreeting) << "only the second invocation reaches the handler";
  EXPECT_EQ(last_message(result.err), ended_by_fallback(server));
  ASSERT_EQ(server.request_count(), 5u);
  RecordedRequest error = server.request(1);
  EXPECT_EQ(error.method, "POST");
  EXPECT_EQ(error.target, kApi + "id-1/error");
  EXPECT_EQ(error.header("Content-Type"), "application/json");
  EXPECT_EQ(error.header("Content-Length"), std::to_string(error.body.size()));
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(error.body, ec);
  ASSERT_FALSE(ec) << error.body;
  // Stops here if the body is not an object, since at() with a key would throw on any other JSON
  // value.
  ASSERT_TRUE(doc.is_object()) << error.body;
  EXPECT_EQ(doc.at("errorType"), "SyntaxError");
  EXPECT_TRUE(doc.at("errorMessage").is_string());
  EXPECT_EQ(server.request(3).target, kApi + "id-2/response");
}

// The encoding's name must be recognised in any letter case. This test shows that the invocation
// goes through; that the handler gets the inflated bytes is checked in process further down.
TEST(ApiTransport, GzipPollReplyIsDecompressed) {
  for (const char* encoding : {"gzip", "GZip"}) {
    SCOPED_TRACE(encoding);
    Headers headers = invocation_headers("gz");
    headers.emplace_back("Content-Encoding", encoding);
    ScriptedServer server(
        {Step::Reply(200, headers, test_support::gzip("{\"big\":\"event\"}")), Step::Reply(202)});
    ProcessResult result = run_bootstrap(server.address());
    EXPECT_EQ(result.out, kGreeting);
    EXPECT_EQ(last_message(result.err), ended_by_fallback(server));
    EXPECT_EQ(server.request(1).target, kApi + "gz/response");
  }
}

// Eight scripted replies for two invocations. The first poll is sent on twice before it yields
// "r1", whose post is then moved once; the post for "r2" is turned into a GET, and the 202 to that
// GET counts as acceptance. The ninth request is the poll that meets the fallback.
TEST(ApiTransport, RedirectsAreFollowedToTheLastReply) {
  ScriptedServer server({
      Step::Reply(302, {{"Location", kApi + "next-2"}}),
      Step::Reply(307, {{"Location", "/elsewhere/next"}}),
      invocation("r1"),
      Step::Reply(307, {{"Location", kApi + "moved/response"}}),
      Step::Reply(202),
      invocation("r2"),
      Step::Reply(303, {{"Location", "/accepted"}}),
      Step::Reply(202),
  });
  ProcessResult result = run_bootstrap(server.address());
  EXPECT_EQ(result.out, kGreeting + kGreeting);
  EXPECT_EQ(last_message(result.err), ended_by_fallback(server));
  struct Expected {
    const char* method;
    std::string target;
    const char* body;
  } expected[] = {
      {"GET", kApi + "next", ""},
      {"GET", kApi + "next-2", ""},
      {"GET", "/elsewhere/next", ""},
      {"POST", kApi + "r1/response", "null"},
      {"POST", kApi + "moved/response", "null"},  // 307 keeps method and body
      {"GET", kApi + "next", ""},
      {"POST", kApi + "r2/response", "null"},
      {"GET", "/accepted", ""},  // 303 turns the post into a GET
      {"GET", kApi + "next", ""},
  };
  auto requests = server.requests();
  // Equal sizes are needed before the loop, which uses one index for both lists.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].target, expected[i].target);
    EXPECT_EQ(requests[i].body, expected[i].body);
  }
}

// A kept connection that died between invocations costs nothing: the next poll goes out on a
// new connection, and a poll the server dropped unanswered is sent again there.
TEST(ApiTransport, DeadKeptConnectionBetweenInvocations) {
  // The second case runs 1, 1, 1, 2, 2, 2: the third request is the poll that was dropped on the
  // old connection, the fourth is the same poll on a new one. The resend depends on the connection
  // having been used before; a first poll that gets no reply ends the process after one request,
  // as the failure test shows.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<int> connections;  // of each request, fallback included
  } cases[] = {
      {"closed after the post's reply",
       {invocation("a"), Step::Reply(202).then_close(), invocation("b"), Step::Reply(202)},
       {1, 1, 2, 2, 2}},
      {"poll on the kept connection closed unanswered",
       {invocation("a"), Step::Reply(202), Step::Close(), invocation("b"), Step::Reply(202)},
       {1, 1, 1, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ProcessResult result = run_bootstrap(server.address());
    EXPECT_EQ(result.out, kGreeting + kGreeting);
    EXPECT_EQ(last_message(result.err), ended_by_fallback(server));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.connections.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].connection, c.connections[i]) << "request " << i;
    }
    // The last request is the poll answered by the fallback, so the one before it is the post for
    // the second invocation.
    EXPECT_EQ(requests[requests.size() - 2].target, kApi + "b/response");
  }
}

// Bytes that arrive after a complete reply belong to no request. The connection carrying them must
// not be used for the next poll, or they would be taken for its reply. Only a 408 is dropped
// without a log line.
TEST(ApiTransport, UnsolicitedBytesOnTheIdleConnectionAreLoggedAndItIsDropped) {
  // The message quotes the stray bytes with CR and LF escaped, which keeps it on one log line. The
  // prefix ends at "err=", leaving the error text after it open.
  const std::string logged =
      "Unsolicited response received on idle HTTP channel starting with "
      "\"HTTP/1.1 500 oops\\r\\n\\r\\n\"; err=";
  struct Case {
    const char* name;
    std::string unsolicited;
    bool logs;
  } cases[] = {
      {"a stray reply", "HTTP/1.1 500 oops\r\n\r\n", true},
      {"a 408 the server sends before closing",
       "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({invocation("a"), Step::Reply(202).then_send(c.unsolicited),
                           invocation("b"), Step::Reply(202)});
    ProcessResult result = run_bootstrap(server.address());
    EXPECT_EQ(result.out, kGreeting + kGreeting);
    EXPECT_EQ(last_message(result.err), ended_by_fallback(server));
    std::size_t log_lines = 0;
    for (const std::string& line : lines_of(result.err)) {
      std::optional<std::string> message = log_message(line);
      if (message && message->starts_with(logged)) ++log_lines;
    }
    // The first check wants exactly one well-formed log line for the stray reply. The second looks
    // for the word anywhere in standard error, so a differently worded notice about the 408 would
    // be caught as well.
    EXPECT_EQ(log_lines, c.logs ? 1u : 0u) << result.err;
    EXPECT_EQ(result.err.find("Unsolicited") != std::string::npos, c.logs) << result.err;
    ASSERT_EQ(server.request_count(), 5u);
    EXPECT_EQ(server.request(2).connection, 2) << "the next poll is on a new connection";
    EXPECT_EQ(server.request(3).target, kApi + "b/response");
  }
}

// A name of this machine that resolves to 127.0.0.1 but is neither "localhost" nor an address,
// so the client does not exempt it from proxying.
std::optional<std::string> loopback_host_name() {
  // Zero-filled and passed with one byte less than its size, so the name is terminated even if the
  // system cuts it short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return {};
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    // One loopback address among the results is enough. The address is stored in network byte
    // order and INADDR_LOOPBACK is in host order, hence the conversion.
    loopback = loopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  freeaddrinfo(found);
  if (!loopback) return {};
  return std::string(name);
}

// The route is decided before the proxy value is looked at: a proxy the client cannot use
// stops only the requests that would go through it.
TEST(ApiTransport, ProxyVariablesDecideTheRoute) {
  std::optional<std::string> host = loopback_host_name();
  // With kDirect the target server gets the requests, with kProxy the proxy does, and with
  // kRefused neither server sees one.
  enum Route { kDirect, kProxy, kRefused };
  struct Case {
    std::string name;
    std::string host;                        // of the Runtime API address; "$HOST" as above
    std::map<std::string, std::string> env;  // "$PROXY" and "$HOST" are filled in
    Route route;
    std::string refusal = "";  // the message's start after "failed to get the next invoke: "
  };
  // REQUEST_METHOD together with HTTP_PROXY is refused even for a loopback address, which would
  // otherwise go direct, so that check comes ahead of the choice of route. Without a proxy
  // variable REQUEST_METHOD changes nothing.
  std::vector<Case> cases = {
      {"HTTP_PROXY", "$HOST", {{"HTTP_PROXY", "$PROXY"}}, kProxy},
      {"http_proxy when HTTP_PROXY is empty",
       "$HOST",
       {{"HTTP_PROXY", ""}, {"http_proxy", "$PROXY"}},
       kProxy},
      {"NO_PROXY names the host",
       "$HOST",
       {{"HTTP_PROXY", "$PROXY"}, {"NO_PROXY", "other,$HOST"}},
       kDirect},
      {"no_proxy names the host",
       "$HOST",
       {{"http_proxy", "$PROXY"}, {"no_proxy", "$HOST"}},
       kDirect},
      {"NO_PROXY names another host",
       "$HOST",
       {{"HTTP_PROXY", "$PROXY"}, {"NO_PROXY", "other"}},
       kProxy},
      {"REQUEST_METHOD with a proxy",
       "$HOST",
       {{"HTTP_PROXY", "$PROXY"}, {"REQUEST_METHOD", "GET"}},
       kRefused,
       "refusing to use the HTTP_PROXY variable"},
      {"REQUEST_METHOD with a proxy, loopback address",
       "127.0.0.1",
       {{"HTTP_PROXY", "$PROXY"}, {"REQUEST_METHOD", "GET"}},
       kRefused,
       "refusing to use the HTTP_PROXY variable"},
      {"REQUEST_METHOD without a proxy", "$HOST", {{"REQUEST_METHOD", "GET"}}, kDirect},
      {"unusable proxy the request needs",
       "$HOST",
       {{"HTTP_PROXY", "https://proxy.corp.example:3128"}},
       kRefused,
       "unsupported proxy scheme \"https\""},
  };
  // A proxy value the client cannot use is never looked at by a request that goes direct.
  const std::string unusable[] = {"https://proxy.corp.example:3128", "socks5://proxy.example:1080",
                                  "socks5h://proxy.example:1080", "http://[::1"};
  // Each unusable value is paired with the three ways a request avoids the proxy: a loopback
  // address, localhost, and a host listed in NO_PROXY. An error in any of them would mean the
  // value was parsed too early.
  for (const std::string& proxy : unusable) {
    cases.push_back({"unusable " + proxy + ", loopback address",
                     "127.0.0.1",
                     {{"HTTP_PROXY", proxy}},
                     kDirect});
    cases.push_back(
        {"unusable " + proxy + ", localhost", "localhost", {{"http_proxy", proxy}}, kDirect});
    cases.push_back({"unusable " + proxy + ", host in NO_PROXY",
                     "$HOST",
                     {{"HTTP_PROXY", proxy}, {"NO_PROXY", "$HOST"}},
                     kDirect});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the cases that need the machine's name are passed over, with a note in the output;
    // those with a fixed host still run, which skipping the whole test would prevent.
    if (c.host == "$HOST" && !host) {
      std::printf("skipped \"%s\": no host name of this machine resolves to 127.0.0.1\n",
                  c.name.c_str());
      continue;
    }
    const std::string api_host = c.host == "$HOST" ? *host : c.host;
    // The two servers hand out different request IDs, "t" and "p", so the path of the result post
    // also tells which of them supplied the invocation.
    ScriptedServer target({invocation("t"), Step::Reply(202)});
    ScriptedServer proxy({invocation("p"), Step::Reply(202)});
    const std::string address = api_host + ":" + std::to_string(target.port());
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) {
      env[k] = replace_all(replace_all(v, "$PROXY", proxy.url("")), "$HOST", api_host);
    }
    ProcessResult result = run_bootstrap(address, env);
    EXPECT_EQ(result.exit_status, 1);
    const std::string base = "http://" + address + kApi;
    if (c.route == kRefused) {
      EXPECT_EQ(result.out, "");
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with this text.
      EXPECT_EQ(last_message(result.err).rfind("failed to get the next invoke: " + c.refusal, 0),
                0u)
          << result.err;
      EXPECT_EQ(target.request_count() + proxy.request_count(), 0u);
      continue;
    }
    EXPECT_EQ(result.out, kGreeting);
    // The same message is expected on both routes: it names the Runtime API's URL, not the
    // proxy's, even when the proxy sent the 500.
    EXPECT_EQ(last_message(result.err),
              "failed to GET " + base + "next: got unexpected status code: 500");
    ScriptedServer& used = c.route == kProxy ? proxy : target;
    ScriptedServer& unused = c.route == kProxy ? target : proxy;
    EXPECT_EQ(unused.request_count(), 0u);
    ASSERT_EQ(used.request_count(), 3u);
    // A proxy is given the full URL in the request line so that it knows where to forward to; the
    // target server itself is given just the path.
    if (c.route == kProxy) {
      EXPECT_EQ(used.request(0).target, base + "next");
      EXPECT_EQ(used.request(1).target, base + "p/response");
    } else {
      EXPECT_EQ(used.request(0).target, kApi + "next");
      EXPECT_EQ(used.request(1).target, kApi + "t/response");
    }
  }
}

// What the handler was given, for the in-process runs below.
struct Seen {
  std::string payload;
  std::string request_id;
  std::string identity_id;
  std::string trace;
  // Empty when the context carries no deadline, which keeps that apart from a deadline at the
  // clock's epoch.
  std::optional<function_service::Context::Clock::time_point> deadline;
};

// Runs the transport on the calling thread until its loop ends and returns the status it stopped
// with. The server's script has to come to an end, since the fallback's 500 is what normally stops
// the loop. `seen` gets one entry per handler call, in order.
function_service::Status run_in_process(ScriptedServer& server, std::vector<Seen>& seen,
                                        bool throws = false) {
  static const function_service::Context base;
  auto handler = [&](const function_service::Context& ctx,
                     std::string_view payload) -> function_service::Result {
    Seen s;
    // Copied into a string, because the view does not own the bytes and the tests read them after
    // the loop has ended.
    s.payload = payload;
    if (const auto* facts = ctx.function_context()) {
      s.request_id = facts->request_id;
      s.identity_id = facts->identity.identity_id;
    }
    s.trace = ctx.value("x-amzn-trace-id");
    s.deadline = ctx.deadline();
    // Recorded before the throw below, so a call that fails is kept as well.
    seen.push_back(s);
    if (throws) throw std::runtime_error("boom");
    return function_service::Result();
  };
  return function_service::start_api_transport(base, server.address(), handler);
}

// Three invocations that differ in where their facts come from: the headers, a compressed body,
// and the cognito identity JSON. Polls are requests 0, 2 and 4 and the posts 1, 3 and 5.
TEST(ApiTransportInProcess, HandlerSeesThePayloadAndTheInvocationFacts) {
  using std::chrono::milliseconds;
  using Clock = function_service::Context::Clock;
  Headers gzipped = invocation_headers("gz");
  gzipped.emplace_back("Content-Encoding", "gzip");
  ScriptedServer server({
      Step::Reply(200, with(invocation_headers("plain"), "Lambda-Runtime-Deadline-Ms", "-1"),
                  "{\"n\":1}"),
      Step::Reply(202),
      Step::Reply(200, gzipped, test_support::gzip("{\"zipped\":true}")),
      Step::Reply(202),
      Step::Reply(
          200,
          with(invocation_headers("header-id"), "Lambda-Runtime-Cognito-Identity",
               R"({"requestid":"json-id","PAYLOAD":"eyJhIjoxfQ==",)"
               R"("cognitoIdentityId":"eu-west-1:abc","Deadline":{"seconds":2,"nanos":0}})"),
          "{\"ignored\":1}"),
      Step::Reply(202),
  });
  std::vector<Seen> seen;
  function_service::Status stopped = run_in_process(server, seen);
  EXPECT_EQ(stopped.message(), ended_by_fallback(server));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload, "{\"n\":1}");
  EXPECT_EQ(seen[0].request_id, "plain");
  EXPECT_EQ(seen[0].trace, "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Sampled=1");
  // The header counts milliseconds from the clock's epoch and may be negative, so "-1" is one
  // millisecond before it.
  EXPECT_EQ(seen[0].deadline, Clock::time_point(milliseconds(-1)));
  EXPECT_EQ(seen[1].payload, "{\"zipped\":true}");
  // Members of the cognito identity JSON, matched in any letter case, take precedence over the
  // rest of the reply. Its base64 payload replaces the body {"ignored":1}, its request ID replaces
  // "header-id" and its deadline of 2 seconds replaces the header's.
  EXPECT_EQ(seen[2].payload, "{\"a\":1}");
  EXPECT_EQ(seen[2].request_id, "json-id");
  EXPECT_EQ(seen[2].identity_id, "eu-west-1:abc");
  EXPECT_EQ(seen[2].deadline, Clock::time_point(std::chrono::seconds(2)));
  // What the handler sees and where the result goes are kept apart: the handler was told
  // "json-id", yet the post uses the ID from the header.
  EXPECT_EQ(server.request(5).target, kApi + "header-id/response");
}

// An exception from the handler is first posted to the invocation's error URL and only then stops
// the loop. The order matters: the service learns of the failure before start_api_transport
// returns.
TEST(ApiTransportInProcess, HandlerThatThrowsIsReportedThenStopsTheLoop) {
  ScriptedServer server({invocation("boom-1"), Step::Reply(202)});
  std::vector<Seen> seen;
  function_service::Status stopped = run_in_process(server, seen, /*throws=*/true);
  EXPECT_EQ(stopped.message(),
            "calling the handler function resulted in a panic, the process should exit");
  ASSERT_EQ(server.request_count(), 2u) << "no poll after the report";
  RecordedRequest report = server.request(1);
  EXPECT_EQ(report.target, kApi + "boom-1/error");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(report.body, ec);
  ASSERT_FALSE(ec) << report.body;
  EXPECT_EQ(doc.at("errorMessage"), "boom");
  // The type is reported without its namespace, so std::runtime_error becomes "runtime_error".
  EXPECT_EQ(doc.at("errorType"), "runtime_error");
}

// Memory running out at any allocation on the transport's thread, once or from then on, ends
// the loop with the message of the step that failed (or costs nothing), never with an exception
// or an abort, and never reports an invocation twice.
TEST(ApiTransportInProcess, MemoryRunningOutAnywhereEndsTheLoopWithItsStepsMessage) {
  using test_support::FailingAllocations;
  static const function_service::Context base;
  // Built once, before any failures are switched on, so that making it is not among the
  // allocations under test.
  const function_service::Handler handler = [](const function_service::Context&, std::string_view) {
    return function_service::Result();
  };
  // The starts of the messages a run may end with. A failure the transport gets over also fits:
  // the run then goes on to the fallback and ends with "failed to GET ".
  const std::string steps[] = {
      "failed to construct GET request to ",
      "failed to get the next invoke: ",
      "failed to GET ",
      "failed to read the invoke payload: ",
      "unexpected error occurred when parsing the invoke: ",
      "unexpected error occurred when invoking the function: ",
      "unexpected error occurred when sending the function error to the API: ",
      "calling the handler function resulted in a panic, the process should exit",
      "unexpected error occurred when sending the function functionResponse to the API: ",
      "out of memory",  // not even the step's message could be built
  };
  for (bool persistent : {false, true}) {
    // There is no upper bound because the number of allocations is not known beforehand. Each
    // round fails one allocation later than the last, until a run finishes without reaching the
    // chosen one; the break below then ends the loop.
    for (std::uint64_t nth = 0;; ++nth) {
      const std::string name =
          (persistent ? "allocations from " : "allocation ") + std::to_string(nth);
      SCOPED_TRACE(name);
      // A new server for each round, so that every run starts at the first reply. The first
      // invocation leads through the error post, the second through cognito parsing and the result
      // post, which brings both kinds of post under test.
      ScriptedServer server({
          invocation_with("id-1", "Lambda-Runtime-Client-Context", "not json"),
          Step::Reply(202),
          Step::Reply(200,
                      with(invocation_headers("id-2"), "Lambda-Runtime-Cognito-Identity",
                           R"({"cognitoIdentityId":"eu-west-1:abc","Payload":"eyJhIjoxfQ=="})"),
                      "{\"n\":1}"),
          Step::Reply(202),
      });
      // Worked out before the failures start, so that this string's own allocation is not counted.
      const std::string address = server.address();
      function_service::Status stopped;
      bool failed = false;
      {
        // Failures last only as long as this object. The inner block ends it before the checks
        // below, which allocate themselves, and `failed` is read while it still exists.
        FailingAllocations failing({.nth = nth, .persistent = persistent});
        stopped = function_service::start_api_transport(base, address, handler);
        failed = failing.failed();
      }
      if (!failed) {  // past the run's last allocation
        EXPECT_EQ(stopped.message(), ended_by_fallback(server));
        // Guards against an empty test: if the very first run met no failure, the transport would
        // have made no allocation that the counter saw.
        EXPECT_GT(nth, 0u);
        break;
      }
      const std::string& message = stopped.message();
      EXPECT_TRUE(std::any_of(std::begin(steps), std::end(steps), [&](const std::string& step) {
        return message.starts_with(step);
      })) << message;
      // Counts posts by target. A run cut short may have made none, which is fine; a second post
      // to the same URL would mean that an invocation was reported twice.
      std::map<std::string, int> posts;
      for (const RecordedRequest& r : server.requests()) {
        if (r.method == "POST") {
          EXPECT_EQ(++posts[r.target], 1) << r.target << " posted twice";
        }
      }
    }
  }
}

}  // namespace
