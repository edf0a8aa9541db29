/*
 * Drives an HTTP client over real sockets against scripted servers, and judges both what the
 * client returns and what the server recorded. A typical test scripts a server with one step per
 * expected request, sends through a fresh client, reads the body, and then checks the targets,
 * headers and connection numbers seen on the other side. The connection number is the main
 * evidence of reuse: 1 means the kept connection served again, 2 that it was replaced. The
 * environment is part of the state, since proxy settings come from it, so the scopes here clear it
 * first. Further tests exercise proxy choice, dialling and quoting directly, without a client.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/quote.h"
#include "runtime_api/http/client.h"
#include "runtime_api/http/proxy.h"
#include "runtime_api/http/tcp_connection.h"
#include "tests/support/env_scope.h"
#include "tests/support/scripted_server.h"

// Allocations of at least this many bytes fail on the thread that set it, so a test can make
// memory run out exactly where it wants.
thread_local std::size_t t_fail_from = SIZE_MAX;

// Not inlined either: the compiler then cannot pair a visible malloc with a delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // The check comes before malloc, so a refused request takes no memory. With the default of
  // SIZE_MAX ordinary sizes pass. Once a test lowers it to 4 << 20, a request of 4194304 bytes or
  // more throws while small ones still succeed. Being per thread, the limit leaves allocations on
  // other threads alone.
  if (size >= t_fail_from) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a usable pointer for size 0. Asking for one byte avoids that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // The array form goes through the scalar one so that the failure threshold holds for it as well,
  // and so that both kinds of memory come from malloc and can go back through the same free.
  return operator new(size);
}
// Not inlined, so the compiler pairs delete with new rather than free with new.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  // Must stay the counterpart of the malloc in operator new; replacing one without the other would
  // hand memory to the wrong allocator. free accepts null, so deleting a null pointer is fine.
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The compiler may call the sized forms instead of the plain ones, so they are replaced too and
// all end in the same free. The size is ignored because free needs none.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using function_service::HttpClient;
using function_service::HttpReply;
using function_service::HttpRequest;
using function_service::kMaxBodyBytes;
using function_service::Status;
using function_service::StatusCode;
using test_support::gzip;
using test_support::reply;
using test_support::ScriptedServer;
using test_support::StderrCapture;
using test_support::Step;

constexpr const char* kAgent = "test-agent/1";

// A request borrows its text: a string that outlives it, never a temporary that would dangle.
using function_service::BorrowedText;
// An lvalue string or a view can be assigned, but an rvalue string is rejected at compile time.
// That is why tests filling in a request themselves first keep server.url(...) in a named local.
// The helpers get and post take the URL by const reference, and a temporary passed to them lives
// until the call has returned.
static_assert(std::is_assignable_v<BorrowedText&, const std::string&>);
static_assert(std::is_assignable_v<BorrowedText&, std::string_view>);
static_assert(!std::is_assignable_v<BorrowedText&, std::string&&>);

// Carries the first failure of an exchange. If send fails, code stays 0 and body stays empty; if
// reading the body fails, code already holds the reply's status, so a test can look at both.
struct Outcome {
  Status status;  // of send, then of read_body
  int code = 0;
  std::string body;
};

// One whole exchange: send, read the body, close.
Outcome exchange(HttpClient& client, const HttpRequest& request) {
  Outcome o;
  HttpReply r;
  o.status = client.send(request, r);
  // Without a successful send there is no reply whose status or body could be read, so the
  // exchange ends here.
  if (!o.status.ok()) return o;
  o.code = r.status();
  o.status = r.read_body(o.body);
  // close runs after a good read only, so its status cannot overwrite the error of a failed one.
  // After a failed read, r is left to its destructor on return.
  if (o.status.ok()) o.status = r.close();
  return o;
}

Outcome get(HttpClient& client, const std::string& url) {
  // The last field says whether the request has a body at all, apart from whether the text is
  // empty. With false no Content-Length goes out; with true an empty body still sends
  // Content-Length: 0.
  return exchange(client, HttpRequest{"GET", url, "", "", false});
}

Outcome post(HttpClient& client, const std::string& url, std::string_view body) {
  return exchange(client, HttpRequest{"POST", url, "application/json", body, true});
}

// The proxy variables unset, then `vars` set, for one scope.
struct EnvScope : test_support::EnvScope {
  // The base class is built first and takes the variables away; the loop then sets those in vars,
  // so a variable in both ends up set. REQUEST_METHOD is cleared as well, because together with
  // HTTP_PROXY it makes the client refuse requests, and a value inherited from the shell would
  // break the proxy tests.
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars)
      : test_support::EnvScope{{"HTTP_PROXY", nullptr},
                               {"http_proxy", nullptr},
                               {"NO_PROXY", nullptr},
                               {"no_proxy", nullptr},
                               {"REQUEST_METHOD", nullptr}} {
    for (const auto& [name, value] : vars) set(name, value);
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Empty braces pass an empty list, so the variables are cleared and none is set. GoogleTest
  // builds a new fixture for each test before its body runs, so clients made in the body find the
  // cleared environment when they read it at their first request.
  EnvScope env_{};  // no proxy unless a test sets one
};

TEST_F(HttpClientTest, ReusesOneConnectionAcrossRequests) {
  // The middle reply has no body and the outer ones have one, so the client must find the end of
  // both kinds to use the connection again. Bytes left over from one reply would be taken for the
  // start of the next.
  ScriptedServer server({Step::Reply(200, {}, "a"), Step::Reply(202), Step::Reply(200, {}, "c")});
  HttpClient client(kAgent);
  EXPECT_EQ(get(client, server.url("/1")).body, "a");
  EXPECT_EQ(post(client, server.url("/2"), "null").code, 202);
  EXPECT_EQ(get(client, server.url("/3")).body, "c");
  ASSERT_TRUE(server.wait_for_requests(3));
  EXPECT_EQ(server.connections(), 1);
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1) << r.target;
}

TEST_F(HttpClientTest, SendsExactRequestBytesInOneWrite) {
  // The four rows separate a missing body from an empty one: a POST with the flag set and no text
  // sends Content-Length: 0, and a POST without the flag sends neither Content-Length nor
  // Content-Type. The whole request is compared as one string, so the order of the headers is
  // fixed too.
  struct Case {
    HttpRequest request;
    std::string head;  // after the request line and Host
  } cases[] = {
      {{"GET", "", "", "", false}, "User-Agent: test-agent/1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {{"POST", "", "application/json", "null", true},
       "User-Agent: test-agent/1\r\nContent-Length: 4\r\nContent-Type: application/json\r\n"
       "Accept-Encoding: gzip\r\n\r\nnull"},
      {{"POST", "", "application/json", "", true},
       "User-Agent: test-agent/1\r\nContent-Length: 0\r\nContent-Type: application/json\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {{"POST", "", "", "", false}, "User-Agent: test-agent/1\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  // Each row gets its own server and client, so request 0 and its count of reads belong to that
  // row alone.
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(200)});
    HttpClient client(kAgent);
    const std::string url = server.url("/2018-06-01/runtime/invocation/next?x=1");
    HttpRequest request = c.request;
    // The row leaves the URL empty because the server's port is known only now. url is a named
    // string declared before the request, so the borrowed text stays valid through the exchange.
    request.url = url;
    ASSERT_TRUE(exchange(client, request).status.ok());
    ASSERT_TRUE(server.wait_for_requests(1));
    auto r = server.request(0);
    EXPECT_EQ(r.raw, std::string(request.method) +
                         " /2018-06-01/runtime/invocation/next?x=1 HTTP/1.1\r\nHost: " +
                         server.address() + "\r\n" + c.head);
    // The server counts the reads it needed to take in the request. A body written separately from
    // the head could arrive as a second read, so a count of 1 stands for one write.
    EXPECT_EQ(r.reads, 1) << "request not sent in one write";
  }
}

struct TargetCase {
  const char* path;
  const char* target;  // nullptr: refused before anything is sent
};
// Shared by two tests, one with a fresh client per row and one that keeps a single client, so a
// new row must hold for both. Spaces and quotes are percent-encoded, but escapes already there
// stay as they are: /%41 is neither decoded to /A nor encoded again to /%2541. A fragment is cut
// off, an empty path becomes /, and control bytes such as CR and LF, which could start a new
// header line, make the request fail.
const TargetCase kTargetCases[] = {
    {"/runtime/invocation/abc-123/response", "/runtime/invocation/abc-123/response"},
    {"", "/"},
    {"/a b/\"q\"", "/a%20b/%22q%22"},
    {"/%41?x=1&y=%20", "/%41?x=1&y=%20"},
    {"/a#frag", "/a"},
    {"/a\r\nX-Evil: 1", nullptr},
    {"/a\nb", nullptr},
    {"/a\x01", nullptr},
};

TEST_F(HttpClientTest, RequestTargetIsEncodedAndControlBytesRefused) {
  for (const TargetCase& c : kTargetCases) {
    ScriptedServer server({Step::Reply(200)});
    HttpClient client(kAgent);
    Outcome o = get(client, server.url(c.path));
    if (c.target == nullptr) {
      EXPECT_FALSE(o.status.ok()) << c.path;
      // No connection at all may have been made: the URL has to be refused before the client
      // dials, not when it writes the request.
      EXPECT_EQ(server.connections(), 0) << c.path;
      continue;
    }
    ASSERT_TRUE(o.status.ok()) << c.path << ": " << o.status.message();
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.request(0).target, c.target);
  }
}

// One client that goes from URL to URL (as a poll and its report do) must aim each request by its
// own URL, not by what it parsed for the last one.
TEST_F(HttpClientTest, EachRequestIsAimedByItsOwnUrl) {
  ScriptedServer server, other;
  // A fallback answers any number of requests the same way, so these servers need no script that
  // matches the length of the table.
  server.set_fallback(Step::Reply(200));
  other.set_fallback(Step::Reply(200));
  HttpClient client(kAgent);
  // Counts the requests the first server should have received: one /warm per row and one more per
  // accepted path. The 8 rows with 3 refusals give 8 + 5 = 13, and the other server gets 8.
  std::size_t seen = 0;
  for (const TargetCase& c : kTargetCases) {
    ASSERT_TRUE(get(client, server.url("/warm")).status.ok()) << c.path;
    ++seen;
    Outcome o = get(client, server.url(c.path));
    if (c.target == nullptr) {
      EXPECT_FALSE(o.status.ok()) << c.path;
    } else {
      ASSERT_TRUE(o.status.ok()) << c.path << ": " << o.status.message();
      ++seen;
      ASSERT_TRUE(server.wait_for_requests(seen));
      EXPECT_EQ(server.request(seen - 1).target, c.target);
    }
    // Going to a different server before the next row means the following /warm has to switch
    // back. A client still holding the previous host, port or target would show up in one of the
    // two servers' records.
    ASSERT_TRUE(get(client, other.url("/elsewhere")).status.ok()) << c.path;
  }
  // The exact total also proves that refused paths sent nothing, since a stray request would raise
  // the count above seen.
  EXPECT_EQ(server.request_count(), seen);
  EXPECT_EQ(other.request_count(), std::size(kTargetCases));
  for (const auto& r : other.requests()) {
    EXPECT_EQ(r.target, "/elsewhere");
    EXPECT_EQ(r.header("Host"), other.address());
  }
}

TEST_F(HttpClientTest, RefusesUnusableUrls) {
  struct Case {
    const char* url;
    // Null where any failure will do; otherwise the message must match in full. The port rows
    // cover both ends of the range: 65536 is one above the largest port, and 0 is refused as well.
    const char* error;
  } cases[] = {
      {"http:///next", "http: no host in request url"},
      {"https://127.0.0.1:1/next", "unsupported protocol scheme \"https\""},
      {"127.0.0.1:1/next", nullptr},
      {"http://127.0.0.1:65536/next",
       "parse \"http://127.0.0.1:65536/next\": invalid port \":65536\" after host"},
      {"http://[::1]:0/next", "parse \"http://[::1]:0/next\": invalid port \":0\" after host"},
      {"http://127.0.0.1:1/a%zz", nullptr},
  };
  for (const Case& c : cases) {
    HttpClient client(kAgent);
    Outcome o = get(client, c.url);
    ASSERT_FALSE(o.status.ok()) << c.url;
    if (c.error != nullptr) {
      EXPECT_EQ(o.status.message(), c.error);
    }
  }
}

TEST_F(HttpClientTest, ConnectRefusedNamesTheAddress) {
  // The inner block lets a server obtain a port and then destroys it, which leaves a port with no
  // listener. The connection attempt is then refused at once, and the message can be compared with
  // the port filled in.
  int port;
  {
    ScriptedServer closed;
    port = closed.port();
  }
  HttpClient client(kAgent);
  Outcome o = get(client, "http://127.0.0.1:" + std::to_string(port) + "/next");
  EXPECT_EQ(o.status.message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(HttpClientTest, HeaderLookupIgnoresCaseAndTakesFirstValue) {
  ScriptedServer server({Step::Reply(
      "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: first\r\n"
      "lambda-runtime-aws-request-id: second\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n")});
  HttpClient client(kAgent);
  // The reply is held open here instead of going through exchange, because the headers are asked
  // for while it is open. A header that is missing and one that is present but empty both give an
  // empty string, so a caller cannot tell them apart this way.
  HttpReply r;
  const std::string url = server.url("/");
  ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok());
  EXPECT_EQ(r.header("LAMBDA-RUNTIME-AWS-REQUEST-ID"), "first");
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_EQ(r.header("Missing"), "");
  EXPECT_TRUE(r.close().ok());
}

TEST_F(HttpClientTest, DecodesBodiesByFraming) {
  // Covers how the end of a body is found: by length, by chunks, or by the close of the connection
  // when neither is given. An interim 100 reply is skipped, and a length of 10 with only 5 bytes
  // sent is an error, not a short success. A transfer coding other than chunked alone fails even
  // when a Content-Length stands beside it, because the body could not be decoded properly.
  struct Case {
    const char* name;
    std::string raw;
    std::string body;  // empty with error set: the read fails
    const char* error = nullptr;
  } cases[] = {
      {"content-length", reply(200, {}, "hello"), "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "hello"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nhello", "hello"},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + reply(200, {}, "hello"), "hello"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "", "unexpected EOF"},
      {"chunked, any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nhi\r\n0\r\n\r\n", "hi"},
      {"coding before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "",
       "unsupported transfer encoding \"gzip, chunked\""},
      {"coding on a close-delimited body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhi",
       "", "unsupported transfer encoding \"gzip\""},
      {"unknown coding beside content-length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: foo\r\nContent-Length: 2\r\n\r\nhi", "",
       "unsupported transfer encoding \"foo\""},
      {"chunked twice, in two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: foo\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n",
       "", "unsupported transfer encoding \"foo\""},
  };
  for (const Case& c : cases) {
    // The server closes after the reply because some rows depend on it: the body without a length
    // ends there, and the short body is recognised as cut off. On an open connection the client
    // would keep waiting for more bytes.
    ScriptedServer server({Step::Reply(c.raw).then_close()});
    HttpClient client(kAgent);
    Outcome o = get(client, server.url("/"));
    if (c.error != nullptr) {
      EXPECT_EQ(o.status.message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(o.status.ok()) << c.name << ": " << o.status.message();
      EXPECT_EQ(o.code, 200) << c.name;
      EXPECT_EQ(o.body, c.body) << c.name;
    }
  }
}

TEST_F(HttpClientTest, GzipBodiesAreInflated) {
  const std::string payload = R"({"key":"value","n":[1,2,3]})";
  const std::string packed = gzip(payload);
  std::string bad_checksum = packed;
  // A gzip member ends in eight bytes, four of CRC-32 and then four of length. The sixth byte from
  // the end lies in the CRC, so this spoils the checksum but leaves the compressed data and the
  // length intact. XOR with a nonzero value is certain to change the byte.
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;
  // The encoding name is matched without regard to case or surrounding spaces, and another
  // encoding leaves the bytes alone. Joined gzip members give their joined contents, here the
  // payload followed by an exclamation mark. An empty body with a gzip header is an empty result,
  // not a missing gzip header.
  struct Case {
    const char* name;
    const char* encoding;
    std::string body;
    std::string want;
    const char* error = nullptr;
  } cases[] = {
      {"lower", "gzip", packed, payload},
      {"upper", "GZIP", packed, payload},
      {"mixed, padded", " GZip ", packed, payload},
      {"two members", "gzip", packed + gzip("!"), payload + "!"},
      {"big", "gzip", gzip(std::string(300000, 'x')), std::string(300000, 'x')},
      {"empty body", "gzip", "", ""},
      {"other encoding untouched", "identity", packed, packed},
      {"not gzip", "gzip", "plain text", "", "gzip: invalid header"},
      {"bad checksum", "gzip", bad_checksum, "", "gzip: invalid checksum"},
      {"cut short", "gzip", packed.substr(0, packed.size() / 2), "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(200, {{"Content-Encoding", c.encoding}}, c.body)});
    HttpClient client(kAgent);
    Outcome o = get(client, server.url("/"));
    if (c.error != nullptr) {
      EXPECT_EQ(o.status.message(), c.error) << c.name;
      // All three kinds of damage, a bad header, a bad checksum and a truncated stream, share one
      // status code, so callers can tell corrupt data from a failed connection without parsing the
      // message.
      EXPECT_EQ(o.status.code(), StatusCode::kCorrupt) << c.name;
    } else {
      ASSERT_TRUE(o.status.ok()) << c.name << ": " << o.status.message();
      EXPECT_EQ(o.body, c.want) << c.name;
    }
  }
}

// Only the header section counts: a field sent as a trailer must not change what the reply says.
TEST_F(HttpClientTest, TrailerFieldsAreIgnored) {
  struct Case {
    const char* name;
    std::string header;   // in the header section, or empty
    std::string trailer;  // after the last chunk
    std::string want;     // the header's value once the body is read
  } cases[] = {
      {"request id only as trailer", "", "Lambda-Runtime-Aws-Request-Id: late\r\n", ""},
      {"deadline only as trailer", "", "Lambda-Runtime-Deadline-Ms: 1\r\n", ""},
      {"trailer after the header's value", "Lambda-Runtime-Aws-Request-Id: early\r\n",
       "Lambda-Runtime-Aws-Request-Id: late\r\n", "early"},
  };
  for (const Case& c : cases) {
    // Takes the field name from the trailer itself, so that Lambda-Runtime-Deadline-Ms: 1 leads to
    // a lookup of Lambda-Runtime-Deadline-Ms and the row need not repeat it.
    const std::string name = c.trailer.substr(0, c.trailer.find(':'));
    ScriptedServer server({Step::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" +
                                       c.header + "\r\n2\r\nhi\r\n0\r\n" + c.trailer + "\r\n")});
    HttpClient client(kAgent);
    HttpReply r;
    const std::string url = server.url("/");
    ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok()) << c.name;
    std::string body;
    // The body has to be read before the header is checked. Trailers follow the last chunk, so
    // until then the client has had no chance to mix them into the headers.
    ASSERT_TRUE(r.read_body(body).ok()) << c.name;
    EXPECT_EQ(body, "hi") << c.name;
    EXPECT_EQ(r.header(name), c.want) << c.name;
    EXPECT_TRUE(r.close().ok()) << c.name;
  }
}

// The cap applies to the decoded body, whatever its framing; the receive buffer stays within it.
// A body of exactly the cap is read whole. Each reply is made when its row runs, being large.
TEST_F(HttpClientTest, BodiesAreCappedAt64MiBWhateverTheFraming) {
  auto chunked = [](std::size_t size) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(std::size_t{1} << 20, 'x');
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      raw += line;
      raw.append(chunk, 0, n);
      raw += "\r\n";
      left -= n;
    }
    return raw + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::function<std::string()> raw;
    bool ok;
  } cases[] = {
      {"content-length of the cap exactly",
       [] { return reply(200, {}, std::string(kMaxBodyBytes, 'x')); }, true},
      {"content-length above the cap",
       [] {
         // Announces one byte too many but sends a single one and leaves the connection open. The
         // client must refuse on the announced length; if it tried to read the body first, it
         // would wait for bytes that do not come.
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
                "\r\n\r\nx";
       },
       false},
      {"chunked body of the cap exactly", [&] { return chunked(kMaxBodyBytes); }, true},
      {"chunked body running past the cap", [&] { return chunked(kMaxBodyBytes + 1); }, false},
      {"gzip expanding past the cap",
       [] {
         // A run of zero bytes compresses to a small fraction of its size, so the reply is far
         // below the cap on the wire. Only a count of the inflated bytes can catch it.
         return reply(200, {{"Content-Encoding", "gzip"}},
                      gzip(std::string(kMaxBodyBytes + 1, '\0')));
       },
       false},
      {"gzip expanding to the cap exactly",
       [] {
         return reply(200, {{"Content-Encoding", "gzip"}}, gzip(std::string(kMaxBodyBytes, '\0')));
       },
       true},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(c.raw())});
    HttpClient client(kAgent);
    HttpReply r;
    const std::string url = server.url("/");
    ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok()) << c.name;
    std::string body;
    Status s = r.read_body(body);
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
      EXPECT_EQ(body.size(), kMaxBodyBytes) << c.name;
    } else {
      EXPECT_EQ(s.code(), StatusCode::kTooLarge) << c.name << ": " << s.message();
      EXPECT_EQ(s.message(), "http: response body larger than 64 MiB") << c.name;
    }
    // Checked for failing rows too. A string that grows by doubling could reserve well beyond the
    // cap on its way to it, even when the final size is allowed.
    EXPECT_LE(body.capacity(), kMaxBodyBytes) << c.name;
    (void)r.close();  // only the body is judged here
  }
}

// A body nobody wants is read through and dropped: never decoded, never capped, and the
// connection serves the next request.
TEST_F(HttpClientTest, DiscardedBodiesAreReadThroughAndDropped) {
  // One byte above the cap, so read_body would reject it as too large. Both the plain reply and
  // the gzip one built from it must still be discarded without an error.
  const std::string big(kMaxBodyBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"larger than the cap", reply(202, {}, big)},
      {"chunked",
       "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n0\r\n\r\n"},
      {"not gzip at all", reply(202, {{"Content-Encoding", "gzip"}}, "plain text")},
      {"gzip bomb", reply(202, {{"Content-Encoding", "gzip"}}, gzip(big))},
      {"empty", reply(202)},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(c.raw), Step::Reply(200, {}, "next")});
    HttpClient client(kAgent);
    HttpReply r;
    const std::string url = server.url("/");
    ASSERT_TRUE(client.send({"POST", url, "", "x", true}, r).ok()) << c.name;
    EXPECT_EQ(r.status(), 202) << c.name;
    Status s = r.discard_body();
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    EXPECT_TRUE(r.close().ok()) << c.name;
    // If discard_body left anything unread, those bytes would be parsed as the start of this
    // reply. Together with the connection number below, this shows that the whole body was
    // consumed. Closing alone does not do as much: it gives up the connection for a chunked or
    // large body.
    EXPECT_EQ(get(client, server.url("/")).body, "next") << c.name;
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(server.request(1).connection, 1) << c.name;
  }
}

TEST_F(HttpClientTest, LargeBodyCapacityIsReleasedAtTheNextRead) {
  const std::string large(4 << 20, 'x');
  struct Case {
    const char* name;
    std::string first;  // raw reply
  } cases[] = {
      {"content-length", reply(200, {}, large)},
      {"gzip", reply(200, {{"Content-Encoding", "gzip"}}, gzip(large))},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(c.first), Step::Reply(200, {}, "small")});
    HttpClient client(kAgent);
    std::string body;
    HttpReply r;
    const std::string url = server.url("/");
    ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok()) << c.name;
    ASSERT_TRUE(r.read_body(body).ok()) << c.name;
    ASSERT_EQ(body, large) << c.name;
    ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok()) << c.name;
    // Reads into the same string that still holds 4 MiB from the first reply. Assigning five bytes
    // to a std::string normally keeps its old capacity, so read_body must release it on purpose,
    // or one large reply would hold that memory for as long as the caller reuses the string.
    ASSERT_TRUE(r.read_body(body).ok()) << c.name;
    EXPECT_EQ(body, "small") << c.name;
    EXPECT_LE(body.capacity(), std::size_t{1} << 20) << c.name;
  }
}

// Running out of memory is the exchange's error, never an abort; the client stays usable.
TEST_F(HttpClientTest, FailedAllocationFailsTheExchange) {
  // At 8 MiB the body is twice the 4 MiB at which allocations are made to fail below, so a buffer
  // for the whole of it cannot be had. The chunk size 800000 in the second row is the same number
  // in hex: 0x800000 is 8388608.
  const std::string large(8 << 20, 'x');
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"content-length", reply(200, {}, large)},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n" + large + "\r\n0\r\n\r\n"},
      {"gzip", reply(200, {{"Content-Encoding", "gzip"}}, gzip(large))},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(c.raw), Step::Reply(200, {}, "after")});
    HttpClient client(kAgent);
    HttpReply r;
    const std::string url = server.url("/");
    ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok()) << c.name;
    std::string body;
    // Lowered only after the reply's header has arrived, so the failure falls inside read_body.
    // The limit belongs to this thread and must go back up right after the call, or large
    // allocations in later rows and tests would fail as well.
    t_fail_from = 4 << 20;
    Status s = r.read_body(body);
    t_fail_from = SIZE_MAX;
    EXPECT_EQ(s.code(), StatusCode::kExhausted) << c.name << ": " << s.message();
    EXPECT_EQ(s.message(), "http: out of memory") << c.name;
    (void)r.close();  // the read already failed
    // The next exchange must succeed on the same client. The connection number is not checked, so
    // the client is free to drop the connection whose body it could not finish.
    EXPECT_EQ(get(client, server.url("/")).body, "after") << c.name;
  }
}

TEST_F(HttpClientTest, GzipStreamIsReusedForChunkedBodies) {
  const std::string packed = gzip("first");
  std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pieces of seven bytes split the ten-byte gzip header over two chunks, bytes 0 to 6 and 7 to
  // 13, so the inflater has to carry its state from one chunk to the next. substr shortens the
  // last piece, and its real size is what goes into the size line.
  for (std::size_t i = 0; i < packed.size(); i += 7) {
    std::string piece = packed.substr(i, 7);
    char size[8];
    snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ScriptedServer server(
      {Step::Reply(chunked), Step::Reply(200, {{"content-encoding", "gzip"}}, gzip("second"))});
  HttpClient client(kAgent);
  EXPECT_EQ(get(client, server.url("/")).body, "first");
  // The second gzip body arrives with a plain length and a lower-case header name. It decodes
  // properly only if nothing of the first stream is left in the inflater.
  EXPECT_EQ(get(client, server.url("/")).body, "second");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, FollowsRedirects) {
  // The location is resolved against /a/b, the URL of the first request. So other replaces the
  // last segment and gives /a/other, while ../up also leaves the directory /a/ and gives /up. With
  // 301, 302 and 303 the POST turns into a GET, and the headers describing the body must go along
  // with the body.
  struct Case {
    const char* name;
    int status;
    const char* location;
    const char* method;  // of the followed request
    bool keeps_body;
    const char* target;  // of the followed request
  } cases[] = {
      {"301 post becomes get", 301, "/moved", "GET", false, "/moved"},
      {"302 post becomes get", 302, "/found?x=1", "GET", false, "/found?x=1"},
      {"303 post becomes get", 303, "other", "GET", false, "/a/other"},
      {"307 keeps method and body", 307, "/again", "POST", true, "/again"},
      {"308 keeps method and body", 308, "../up", "POST", true, "/up"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(
        {Step::Reply(c.status, {{"Location", c.location}}, "moved"), Step::Reply(202, {}, "done")});
    HttpClient client(kAgent);
    Outcome o = post(client, server.url("/a/b"), "{\"x\":1}");
    ASSERT_TRUE(o.status.ok()) << c.name << ": " << o.status.message();
    EXPECT_EQ(o.code, 202) << c.name;
    EXPECT_EQ(o.body, "done") << c.name;
    ASSERT_TRUE(server.wait_for_requests(2));
    auto followed = server.request(1);
    EXPECT_EQ(followed.method, c.method) << c.name;
    EXPECT_EQ(followed.target, c.target) << c.name;
    EXPECT_EQ(followed.body, c.keeps_body ? "{\"x\":1}" : "") << c.name;
    EXPECT_EQ(followed.has_header("Content-Length"), c.keeps_body) << c.name;
    EXPECT_EQ(followed.has_header("Content-Type"), c.keeps_body) << c.name;
    EXPECT_EQ(followed.header("User-Agent"), kAgent) << c.name;
    EXPECT_EQ(server.connections(), 1) << c.name;  // the redirect's body was drained
  }
}

TEST_F(HttpClientTest, RedirectToAnotherServer) {
  // The target has to exist first, because its port becomes part of the origin's Location header.
  // The Host header is then checked on the target, since it must be made anew from the redirected
  // URL.
  ScriptedServer target({Step::Reply(200, {}, "there")});
  ScriptedServer origin({Step::Reply(302, {{"Location", target.url("/x")}})});
  HttpClient client(kAgent);
  Outcome o = get(client, origin.url("/"));
  EXPECT_EQ(o.body, "there");
  ASSERT_TRUE(target.wait_for_requests(1));
  EXPECT_EQ(target.request(0).header("Host"), target.address());
}

TEST_F(HttpClientTest, RedirectLimitsAndMissingLocation) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* error;  // nullptr: the last reply is returned
    int code;
  };
  // Scripts n redirects followed by a final 200. With 9 of them the tenth request gets that 200.
  // With 10 the tenth request is answered by yet another redirect, and the client reports an error
  // instead of following it.
  auto hops = [](int n) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
      steps.push_back(Step::Reply(302, {{"Location", "/hop" + std::to_string(i)}}));
    }
    steps.push_back(Step::Reply(200, {}, "end"));
    return steps;
  };
  // Not const, because the loop moves each row's steps into its server. A missing Location is an
  // error for 301 and 303, whereas 307 and 308 are handed back to the caller as ordinary replies.
  Case cases[] = {
      {"nine redirects", hops(9), nullptr, 200},
      {"ten redirects", hops(10), "stopped after 10 redirects", 0},
      {"301 without location", {Step::Reply(301)}, "301 response missing location header", 0},
      {"303 without location", {Step::Reply(303)}, "303 response missing location header", 0},
      {"307 without location", {Step::Reply(307, {}, "stay")}, nullptr, 307},
      {"308 without location", {Step::Reply(308, {}, "stay")}, nullptr, 308},
      {"location with a port past 65535",
       {Step::Reply(302, {{"Location", "http://127.0.0.1:65537/"}})},
       "parse \"http://127.0.0.1:65537/\": invalid port \":65537\" after host",
       0},
  };
  for (Case& c : cases) {
    ScriptedServer server(std::move(c.steps));
    HttpClient client(kAgent);
    Outcome o = get(client, server.url("/"));
    if (c.error != nullptr) {
      EXPECT_EQ(o.status.message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(o.status.ok()) << c.name << ": " << o.status.message();
      EXPECT_EQ(o.code, c.code) << c.name;
    }
  }
}

TEST_F(HttpClientTest, UnreadBodyIsDrainedWhenSmallElseConnectionDropped) {
  struct Case {
    const char* name;
    std::string raw;
    // The number of the connection that should carry the next request: 1 if close drained the body
    // and kept the connection, 2 if it gave it up. The same four-byte body is kept with a
    // Content-Length but dropped when chunked, and HTTP/1.0 keeps the connection only if the reply
    // asks for it.
    int next_connection;
  } cases[] = {
      {"small body", reply(500, {}, "oops"), 1},
      {"no body", reply(204), 1},
      {"large body", reply(500, {}, std::string(1 << 20, 'x')), 2},
      {"chunked body",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n4\r\noops\r\n0\r\n\r\n", 2},
      {"connection close", reply(200, {{"Connection", "close"}}, "x"), 2},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 2},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 1},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(c.raw), Step::Reply(200, {}, "next")});
    HttpClient client(kAgent);
    HttpReply r;
    const std::string url = server.url("/");
    ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok()) << c.name;
    EXPECT_TRUE(r.close().ok()) << c.name;
    EXPECT_EQ(get(client, server.url("/")).body, "next") << c.name;
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(server.request(1).connection, c.next_connection) << c.name;
  }
}

TEST_F(HttpClientTest, SendClosesAReplyLeftOpen) {
  ScriptedServer server({Step::Reply(200, {}, "unread"), Step::Reply(200, {}, "second")});
  HttpClient client(kAgent);
  HttpReply r;
  const std::string url = server.url("/");
  ASSERT_TRUE(client.send({"GET", url, "", "", false}, r).ok());
  // This send finds r still open on the same client and has to finish that reply first. The unread
  // body is short, so it is drained and the request still goes out on connection 1.
  EXPECT_EQ(get(client, server.url("/")).body, "second");
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.request(1).connection, 1);
}

TEST_F(HttpClientTest, MalformedRepliesFail) {
  // Each entry breaks one thing: no status line at all, a status of four digits, a length that is
  // not a number, an unsupported version, and no space after the status. Only the common part of
  // the message is compared, so the detail after it may change.
  const char* cases[] = {
      "garbage\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
      "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n",
  };
  for (const char* raw : cases) {
    ScriptedServer server({Step::Reply(raw).then_close()});
    HttpClient client(kAgent);
    Outcome o = get(client, server.url("/"));
    EXPECT_NE(o.status.message().find("malformed http response"), std::string::npos)
        << raw << " -> " << o.status.message();
  }
}

// The server closes a kept connection while it is idle; the client notices before reuse.
TEST_F(HttpClientTest, IdleConnectionClosedByServerIsNotReused) {
  for (const char* method : {"GET", "POST"}) {
    ScriptedServer server({Step::Reply(200).then_close(), Step::Reply(202)});
    HttpClient client(kAgent);
    ASSERT_TRUE(get(client, server.url("/")).status.ok());
    // Waits until the close has happened before sending again. Without this the request could go
    // out first, and the test would cover a connection dying under a request instead of one that
    // was already dead.
    ASSERT_TRUE(server.wait_closed(1));
    StderrCapture err;
    const std::string url = server.url("/");
    // The POST matters most here. Once written to a dying connection it would not be sent again,
    // so the client has to notice the close before it writes. A plain close is also normal, which
    // is why nothing may be logged.
    Outcome o = exchange(client, {method, url, "", "", true});
    EXPECT_TRUE(o.status.ok()) << method << ": " << o.status.message();
    EXPECT_EQ(o.code, 202) << method;
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(server.request_count(), 2u) << method;
    EXPECT_EQ(server.request(1).connection, 2) << method;
    EXPECT_EQ(err.text(), "") << method;
  }
}

// The kept connection dies with the request on it, before any byte of the reply.
TEST_F(HttpClientTest, ResendsOnlyWhatTheServerCannotHaveSeen) {
  // At 16 MiB this is far larger than the 64 KiB after which the server resets, so the client is
  // still busy writing when the connection breaks.
  const std::string large(16 << 20, 'r');
  struct Case {
    const char* name;
    const char* method;
    Step failure;
    bool resent;
    std::string_view body = "body";
  } cases[] = {
      {"get, closed", "GET", Step::Close(), true},
      {"get, reset", "GET", Step::Reset(), true},
      {"get, cut while reading", "GET", Step::ResetAfter(5), true},
      {"post, closed", "POST", Step::Close(), false},
      {"post, reset", "POST", Step::Reset(), false},
      // Part of the report left: the server may have acted on it, so it never goes twice.
      {"post, large body reset mid-write", "POST", Step::ResetAfter(64 << 10), false, large},
  };
  for (const Case& c : cases) {
    // The first step sets up the kept connection, the second kills it under the tested request,
    // and the third is there for a resend. If the client does not resend, that third step is left
    // over, which the other branch checks with steps_left.
    ScriptedServer server({Step::Reply(200), c.failure, Step::Reply(202, {}, "again")});
    HttpClient client(kAgent);
    ASSERT_TRUE(get(client, server.url("/")).status.ok()) << c.name;
    const std::string url = server.url("/x");
    Outcome o = exchange(client, {c.method, url, "", c.body, true});
    if (c.resent) {
      ASSERT_TRUE(o.status.ok()) << c.name << ": " << o.status.message();
      EXPECT_EQ(o.body, "again") << c.name;
      ASSERT_TRUE(server.wait_for_requests(3));
      // The failed attempt counts as request 1, so the resend is request 2 in a list that starts
      // at 0. It must come over a second connection, since the first is gone.
      EXPECT_EQ(server.request(2).connection, 2) << c.name;
      EXPECT_EQ(server.request(2).method, c.method) << c.name;
    } else {
      EXPECT_FALSE(o.status.ok()) << c.name;
      ASSERT_TRUE(server.wait_for_requests(2));
      EXPECT_EQ(server.request_count(), 2u) << c.name;
      EXPECT_EQ(server.steps_left(), 1u) << c.name;
    }
  }
}

TEST_F(HttpClientTest, NoResendOnAFreshConnectionOrAfterReplyBytes) {
  // Even a GET is not repeated in these cases. On a fresh connection the failure cannot be blamed
  // on an idle connection that had gone stale, and once part of a reply has come, the server has
  // clearly handled the request. The messages differ too: EOF before any byte, unexpected EOF
  // after some.
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the first GET is on a fresh connection
    int gets;                 // GETs before the one that fails
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"fresh connection closed", {Step::Close(), Step::Reply(200)}, 0, "EOF"});
  cases.push_back({"reply cut short",
                   {Step::Reply(200), Step::Reply("HTTP/1.1 200 OK\r\nContent-Le").then_close(),
                    Step::Reply(200)},
                   1,
                   "unexpected EOF"});
  for (Case& c : cases) {
    // Taken before the move below, which hands the steps to the server. Both rows then expect one
    // step left: 2 - 0 - 1 and 3 - 1 - 1. A hidden resend would have used it up.
    const std::size_t total = c.steps.size();
    ScriptedServer server(std::move(c.steps));
    HttpClient client(kAgent);
    for (int i = 0; i < c.gets; ++i) ASSERT_TRUE(get(client, server.url("/")).status.ok());
    Outcome o = get(client, server.url("/"));
    EXPECT_EQ(o.status.message(), c.error) << c.name;
    EXPECT_EQ(server.steps_left(), total - c.gets - 1) << c.name;
  }
}

TEST_F(HttpClientTest, UnsolicitedBytesOnIdleConnection) {
  // Bytes that arrive between requests cannot belong to any reply, so the connection is dropped
  // and the next request opens another. They are logged as a quoted string, except for a 408, with
  // which a server may announce that it is closing an idle connection.
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {"text", "junk", R"(starting with "junk"; err=<nil>)"},
      {"escaped", std::string("a\"b\\c\n\r\t\x01\x7f\xff", 11),
       R"(starting with "a\"b\\c\n\r\t\x01\x7f\xff"; err=<nil>)"},
      {"a stray reply", reply(200, {}, "x"), R"(starting with "HTTP/1.1 200 OK\r\n)"},
      {"408 goodbye", reply(408, {{"Connection", "close"}}), ""},
      {"408 from http/1.0", "HTTP/1.0 408 Request Timeout\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server({Step::Reply(200).then_send(c.bytes), Step::Reply(200, {}, "fresh")});
    HttpClient client(kAgent);
    ASSERT_TRUE(get(client, server.url("/")).status.ok()) << c.name;
    StderrCapture err;
    Outcome o = get(client, server.url("/"));
    std::string log = err.text();
    EXPECT_EQ(o.body, "fresh") << c.name;
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(server.request(1).connection, 2) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      // Searches for the beginning of the text only, so the row with a whole stray reply need not
      // say how much of it is logged.
      EXPECT_NE(log.find("Unsolicited response received on idle HTTP channel " + c.logged),
                std::string::npos)
          << c.name << ": " << log;
      EXPECT_EQ(log.back(), '\n') << c.name;
      // The only newline must be the last character. The escaped row contains a real newline and
      // carriage return, which would split the entry if they were written raw.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": one line";
    }
  }
}

// The reply comes seconds after the request, longer than any read time-out a client might set.
TEST_F(HttpClientTest, HeldReplyIsWaitedForWithoutTimeLimit) {
  ScriptedServer server({Step::Reply(200, {}, "late").held()});
  HttpClient client(kAgent);
  std::thread releaser([&] {
    // The pause starts once the request has arrived, so the client really waits three seconds for
    // its reply, however long connecting took. The reply stays held until release is called.
    server.wait_for_requests(1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.release();
  });
  Outcome o = get(client, server.url("/next"));
  // The thread uses the server by reference and must be joined while the server still exists;
  // destroying a thread that is still joinable would end the program.
  releaser.join();
  EXPECT_EQ(o.body, "late");
}

TEST(HttpProxyTest, GoesThroughProxyWithAbsoluteTarget) {
  ScriptedServer proxy({Step::Reply(200, {}, "via proxy"), Step::Reply(200, {}, "via proxy")});
  // The variable may hold a bare address or a full URL. In both cases the proxy gets the absolute
  // URL as the target, while Host names the origin, and the name runtime.example need not resolve
  // because the client connects to the proxy only.
  const std::string values[] = {proxy.address(), "http://" + proxy.address()};
  for (std::size_t i = 0; i < 2; ++i) {
    EnvScope env({{"HTTP_PROXY", values[i].c_str()}});
    HttpClient client(kAgent);
    Outcome o = get(client, "http://runtime.example:9001/2018-06-01/runtime/invocation/next");
    ASSERT_TRUE(o.status.ok()) << values[i] << ": " << o.status.message();
    EXPECT_EQ(o.body, "via proxy");
    ASSERT_TRUE(proxy.wait_for_requests(i + 1));
    auto r = proxy.request(i);
    EXPECT_EQ(r.target, "http://runtime.example:9001/2018-06-01/runtime/invocation/next");
    EXPECT_EQ(r.header("Host"), "runtime.example:9001");
  }
}

TEST(HttpProxyTest, LowerCaseVariablesAndLoopbackGoDirect) {
  ScriptedServer proxy;  // must see nothing
  ScriptedServer origin({Step::Reply(200, {}, "1"), Step::Reply(200, {}, "2")});
  EnvScope env({{"HTTP_PROXY", ""}, {"http_proxy", proxy.address().c_str()}});
  HttpClient client(kAgent);
  EXPECT_EQ(get(client, origin.url("/")).body, "1");
  // Loopback is recognised by name as well as by address, so both requests skip the proxy. The
  // target of a direct request is just the path, / here, and not the absolute URL a proxy would
  // get.
  EXPECT_EQ(get(client, "http://localhost:" + std::to_string(origin.port()) + "/").body, "2");
  EXPECT_EQ(proxy.connections(), 0);
  ASSERT_TRUE(origin.wait_for_requests(2));
  EXPECT_EQ(origin.request(1).target, "/");
}

TEST(HttpProxyTest, CgiEnvironmentRefusesEveryRequest) {
  ScriptedServer proxy;
  ScriptedServer origin({Step::Reply(200)});
  // In a CGI program a request's Proxy header arrives as HTTP_PROXY, so the variable cannot be
  // told from a real setting, and REQUEST_METHOD is the sign of such a program. Requests are
  // refused even for the loopback origin, which would otherwise go direct, and neither server may
  // see a connection.
  EnvScope env({{"HTTP_PROXY", proxy.address().c_str()}, {"REQUEST_METHOD", "GET"}});
  HttpClient client(kAgent);
  for (const std::string& url : {origin.url("/"), std::string("http://remote.example/")}) {
    Outcome o = get(client, url);
    EXPECT_FALSE(o.status.ok()) << url;
    EXPECT_NE(o.status.message().find("REQUEST_METHOD"), std::string::npos) << o.status.message();
  }
  EXPECT_EQ(proxy.connections() + origin.connections(), 0);
}

TEST(HttpProxyTest, EnvironmentIsReadAtFirstRequestOnly) {
  ScriptedServer proxy({Step::Reply(200, {}, "via proxy"), Step::Reply(200, {}, "again")});
  std::optional<EnvScope> env;
  // The list type is written out because emplace forwards its arguments through templates, which
  // cannot deduce a type from bare braces.
  env.emplace(std::initializer_list<std::pair<const char*, const char*>>{
      {"HTTP_PROXY", proxy.address().c_str()}});
  HttpClient client(kAgent);
  EXPECT_EQ(get(client, "http://remote.example/").body, "via proxy");
  // Ends the scope, and with it the setting, while the client lives on. The next request must
  // still reach the proxy; had the client read the environment again, it would try to connect to
  // remote.example itself.
  env.reset();
  EXPECT_EQ(get(client, "http://remote.example/").body, "again");
}

// localhost is 127.0.0.1 and then ::1, without a lookup: a service on the IPv6 loopback alone
// is reached too.
TEST(TcpConnectionTest, LocalhostReachesTheIpv6LoopbackToo) {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // The order of the calls matters: IPV6_V6ONLY must be set before bind, and it keeps an IPv4
  // connection to this port from ending up here. The address has port 0, so the system picks one,
  // and getsockname writes it back into the address. If any step fails, the later ones are skipped
  // and so is the test.
  if (listener < 0 || setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::string port = std::to_string(ntohs(address.sin6_port));
  for (const char* host : {"localhost", "api.localhost"}) {
    SCOPED_TRACE(host);
    std::unique_ptr<function_service::TcpConnection> connection;
    const Status dialled =
        function_service::TcpConnection::dial(host, port, std::chrono::seconds(5), connection);
    ASSERT_TRUE(dialled.ok()) << dialled.message();
    pollfd ready{listener, POLLIN, 0};
    // Waits at most five seconds for a connection. accept on its own would block forever if dial
    // had connected somewhere else.
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "connected elsewhere";
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::size_t written = 0;
    ASSERT_TRUE(connection->write("ping", "", written).ok());
    char buf[4] = {};
    // TCP may deliver the four bytes in parts, so MSG_WAITALL makes recv wait for all of them.
    EXPECT_EQ(recv(peer, buf, sizeof buf, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    close(peer);
  }
  close(listener);
}

TEST(HttpProxyTest, ChoosesByNoProxyList) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool proxied;
  } cases[] = {
      {"", "example.com", "80", true},
      {"*", "example.com", "80", false},
      {"example.com", "example.com", "80", false},
      {"example.com", "sub.example.com", "80", false},
      {"example.com", "notexample.com", "80", true},
      {".example.com", "sub.example.com", "80", false},
      {".example.com", "example.com", "80", true},
      {"*.example.com", "a.b.example.com", "80", false},
      {"EXAMPLE.com", "Sub.Example.COM", "80", false},
      {"other.org, example.com", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", false},
      {"example.com:8080", "example.com", "80", true},
      {"192.0.2.7", "192.0.2.7", "80", false},
      {"192.0.2.7", "192.0.2.8", "80", true},
      {"192.0.2.0/24", "192.0.2.200", "80", false},
      {"192.0.2.0/24", "192.0.3.1", "80", true},
      {"2001:db8::/32", "2001:db8::1", "80", false},
      {"[2001:db8::1]:81", "2001:db8::1", "81", false},
      {"[2001:db8::1]:81", "2001:db8::1", "80", true},
      {"", "localhost", "80", false},
      {"", "LocalHost", "80", false},
      {"", "127.0.0.1", "80", false},
      {"", "127.9.9.9", "80", false},
      {"", "::1", "80", false},
      {"", "128.0.0.1", "80", true},
  };
  for (const Case& c : cases) {
    function_service::ProxyConfig config("proxy.example:3128", c.no_proxy, false);
    // A good status alone does not mean a proxy is used: the pointer left null means go direct,
    // and otherwise it names the proxy.
    const function_service::ProxyEndpoint* via = nullptr;
    ASSERT_TRUE(config.choose(c.host, c.port, &via).ok());
    EXPECT_EQ(via != nullptr, c.proxied) << c.no_proxy << " / " << c.host << ":" << c.port;
    if (via != nullptr) {
      EXPECT_EQ(via->host, "proxy.example");
      EXPECT_EQ(via->port, "3128");
    }
  }
}

TEST(HttpProxyTest, ProxyValueForms) {
  // Without a port 80 is assumed, the scheme is matched in any case, and user details and IPv6
  // brackets are not part of the host. Ports run from 1 to 65535, and a scheme other than http or
  // an empty host is an error.
  struct Case {
    const char* value;
    const char* host;  // nullptr: every request fails
    const char* port;
  } cases[] = {
      {"proxy.example", "proxy.example", "80"},
      {"proxy.example:3128", "proxy.example", "3128"},
      {"http://proxy.example:3128/", "proxy.example", "3128"},
      {"HTTP://user:pw@proxy.example:8", "proxy.example", "8"},
      {"http://[::1]:3128", "::1", "3128"},
      {"proxy.example:65535", "proxy.example", "65535"},
      {"proxy.example:65536", nullptr, nullptr},
      {"proxy.example:0", nullptr, nullptr},
      {"socks5://proxy.example:1080", nullptr, nullptr},
      {"http://", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    function_service::ProxyConfig config(c.value, "", false);
    const function_service::ProxyEndpoint* via = nullptr;
    // The constructor gives no sign of a bad value; the error appears here, when a proxy is chosen
    // for a request.
    Status s = config.choose("remote.example", "80", &via);
    if (c.host == nullptr) {
      EXPECT_FALSE(s.ok()) << c.value;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.value << ": " << s.message();
    ASSERT_NE(via, nullptr) << c.value;
    EXPECT_EQ(via->host, c.host) << c.value;
    EXPECT_EQ(via->port, c.port) << c.value;
  }
}

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
  struct Case {
    // A std::string and not a char pointer, because one input contains a zero byte, at which a C
    // string would end. That row gives its length of 3 explicitly.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a UTF-16 surrogate is no character
      // Characters that print nothing, which would hide or reorder text in a log line.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u202eevil", R"("\u202eevil")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      {"\xe2\x80\x89", R"("\u2009")"},
      {"\xe2\x80\xb0\xf0\x9f\x98\x80", "\"\xe2\x80\xb0\xf0\x9f\x98\x80\""},  // per mille, emoji
  };
  for (const Case& c : cases) EXPECT_EQ(function_service::quote(c.in), c.out);
}

}  // namespace
