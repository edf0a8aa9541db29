// The HTTP client's chunked requests, against the scripted server: the bytes, each chunk on the
// wire before the next is made, trailers, the reply read as for any request, and what a request
// left unfinished or refused does to its connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_api/http/client.h"
#include "tests/support/env_scope.h"
#include "tests/support/scripted_server.h"

namespace {

using function_service::HttpClient;
using function_service::HttpHeader;
using function_service::HttpReply;
using function_service::HttpRequest;
using function_service::Status;
using test_support::ScriptedServer;
using test_support::Step;

constexpr const char* kAgent = "test-agent/1";

// No proxy, whatever the environment says.
struct NoProxy : test_support::EnvScope {
  NoProxy()
      : test_support::EnvScope{{"HTTP_PROXY", nullptr},
                               {"http_proxy", nullptr},
                               {"NO_PROXY", nullptr},
                               {"no_proxy", nullptr},
                               {"REQUEST_METHOD", nullptr}} {}
};

HttpRequest chunked_post(const std::string& url) {
  static const HttpHeader kMode[] = {{"X-Mode", "streaming"}};
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.content_type = "text/plain";
  request.headers = kMode;
  return request;
}

TEST(HttpChunked, HeadWithTheFirstChunkEachChunkAtOnceThenTrailersAndTheReply) {
  NoProxy env;
  ScriptedServer server({Step::Reply(202, {}, "{\"status\":\"OK\"}")});
  HttpClient client(kAgent);
  const std::string url = server.url("/up");
  ASSERT_TRUE(client.open_chunked(chunked_post(url)).ok());
  ASSERT_TRUE(client.send_chunk("hello").ok());
  EXPECT_TRUE(server.wait_for_chunks(1)) << "the first chunk, and the head with it, left at once";
  ASSERT_TRUE(client.send_chunk(std::string(70000, 'z')).ok());
  EXPECT_TRUE(server.wait_for_chunks(2));
  const HttpHeader trailers[] = {{"X-Error", "Broken"}, {"X-Body", "eyJhIjoxfQ=="}};
  HttpReply reply;
  ASSERT_TRUE(client.finish_chunked(trailers, reply).ok());
  EXPECT_EQ(reply.status(), 202);
  std::string body;
  ASSERT_TRUE(reply.read_body(body).ok());
  EXPECT_EQ(body, "{\"status\":\"OK\"}");
  EXPECT_EQ(server.request(0).raw,
            "POST /up HTTP/1.1\r\nHost: " + server.address() + "\r\nUser-Agent: " + kAgent +
                "\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n"
                "X-Mode: streaming\r\nAccept-Encoding: gzip\r\n\r\n5\r\nhello\r\n11170\r\n" +
                std::string(70000, 'z') +
                "\r\n0\r\nX-Error: Broken\r\nX-Body: eyJhIjoxfQ==\r\n\r\n");
}

TEST(HttpChunked, AnEmptyBodyIsTheHeadAndTheLastChunkInOneWriteOnTheKeptConnection) {
  NoProxy env;
  ScriptedServer server({Step::Reply(200), Step::Reply(202), Step::Reply(200)});
  HttpClient client(kAgent);
  HttpReply reply;
  const std::string a_url = server.url("/a");
  ASSERT_TRUE(client.send(HttpRequest{"GET", a_url, "", "", false}, reply).ok());
  ASSERT_TRUE(reply.close().ok());
  ASSERT_TRUE(client.open_chunked(chunked_post(server.url("/b"))).ok());
  ASSERT_TRUE(client.finish_chunked({}, reply).ok());
  EXPECT_EQ(reply.status(), 202);
  ASSERT_TRUE(reply.close().ok());
  const std::string c_url = server.url("/c");
  ASSERT_TRUE(client.send(HttpRequest{"GET", c_url, "", "", false}, reply).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].raw.ends_with("\r\n\r\n0\r\n\r\n")) << requests[1].raw;
  EXPECT_EQ(requests[1].reads, 1);
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1) << r.target;
}

// The body cannot be sent again, so a redirect is the reply.
TEST(HttpChunked, ARedirectIsNotFollowed) {
  NoProxy env;
  ScriptedServer server({Step::Reply(307, {{"Location", "/elsewhere"}})});
  HttpClient client(kAgent);
  ASSERT_TRUE(client.open_chunked(chunked_post(server.url("/up"))).ok());
  ASSERT_TRUE(client.send_chunk("x").ok());
  HttpReply reply;
  ASSERT_TRUE(client.finish_chunked({}, reply).ok());
  EXPECT_EQ(reply.status(), 307);
  ASSERT_TRUE(reply.close().ok());
  EXPECT_EQ(server.request_count(), 1u);
}

// Half a request spoils its connection: a refused trailer, or a request left unfinished when
// the next one starts, sends the next request on a new connection.
TEST(HttpChunked, ARequestLeftUnfinishedOrRefusedGivesUpItsConnection) {
  NoProxy env;
  struct Case {
    const char* name;
    bool refused_trailer;
  };
  for (const Case c : {Case{"refused trailer", true}, Case{"left unfinished", false}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::Reply(202), Step::Reply(200)});
    HttpClient client(kAgent);
    ASSERT_TRUE(client.open_chunked(chunked_post(server.url("/up"))).ok());
    ASSERT_TRUE(client.send_chunk("part").ok());
    ASSERT_TRUE(server.wait_for_chunks(1));
    if (c.refused_trailer) {
      const HttpHeader bad[] = {{"X-Error", "line\r\nInjected: yes"}};
      HttpReply reply;
      Status s = client.finish_chunked(bad, reply);
      EXPECT_EQ(s.message(), "invalid trailer value");
      EXPECT_FALSE(client.send_chunk("more").ok()) << "the request is over";
    }
    HttpReply reply;
    const std::string url = server.url("/next");
    ASSERT_TRUE(client.send(HttpRequest{"GET", url, "", "", false}, reply).ok());
    EXPECT_EQ(reply.status(), 200);
    ASSERT_TRUE(server.wait_for_requests(2));
    // The first connection was closed with its request half sent; nothing else went on it.
    const auto first = server.request(0).connection == 1 ? server.request(0) : server.request(1);
    const auto next = server.request(0).connection == 1 ? server.request(1) : server.request(0);
    EXPECT_FALSE(first.complete);
    EXPECT_TRUE(first.raw.ends_with("4\r\npart\r\n")) << first.raw;
    EXPECT_EQ(next.connection, 2);
    EXPECT_EQ(next.method, "GET");
  }
}

}  // namespace

namespace {

// Once a chunk could not go, or the server answered before the end, the request is over: later
// chunks and the end fail with a message of their own, and the client serves the next request.
TEST(HttpChunked, AfterAFailedOrAnsweredChunkLaterCallsFailCleanly) {
  NoProxy env;
  struct Case {
    const char* name;
    Step step;
    std::string failure;  // the first failed call's message, when pinned
    int early_status;
  };
  const std::vector<Case> cases = {
      {"reset under it", Step::ResetAfter(200), "", 0},
      {"closed under it", Step::CloseAfter(200), "", 0},
      {"answered 413", Step::ReplyEarly(200, test_support::reply(413)),
       "got unexpected status code: 413", 413},
      {"answered 500, closing",
       Step::ReplyEarly(200, test_support::reply(500, {{"Connection", "close"}})),
       "got unexpected status code: 500", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.step, Step::Reply(200)});
    HttpClient client(kAgent);
    ASSERT_TRUE(client.open_chunked(chunked_post(server.url("/up"))).ok());
    ASSERT_TRUE(client.send_chunk(std::string(300, 'a')).ok());
    ASSERT_TRUE(server.wait_for_requests(1));
    Status failed;
    for (int i = 0; i < 10000 && failed.ok(); ++i)
      failed = client.send_chunk(std::string(70000, 'b'));
    ASSERT_FALSE(failed.ok()) << "a chunk fails once the server is gone or has answered";
    if (!c.failure.empty()) {
      EXPECT_EQ(failed.message(), c.failure);
    }
    EXPECT_EQ(client.early_status(), c.early_status);
    EXPECT_EQ(client.send_chunk("later").message(), "http: write on a request that is over");
    HttpReply reply;
    EXPECT_EQ(client.finish_chunked({}, reply).message(), "http: write on a request that is over");
    EXPECT_EQ(reply.status(), 0);
    const std::string url = server.url("/next");
    ASSERT_TRUE(client.send(HttpRequest{"GET", url, "", "", false}, reply).ok());
    EXPECT_EQ(reply.status(), 200);
  }
}

}  // namespace
