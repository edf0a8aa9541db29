/*
 * Drives ScriptedServer from a raw loopback socket and checks both ends: the bytes the client gets
 * back and what the server recorded. Each test sets the script first, sends a request, then reads
 * until the connection ends. The scripts therefore have to lead to a close, or the read sits out
 * its timeout.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using test_support::reply;
using test_support::ScriptedServer;
using test_support::Step;

// A bare socket, so the test controls every byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
  // whole test program.
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes (or 10 s pass).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The limit restarts with each wait. A timeout or poll error returns what has arrived, so
      // the caller's comparison fails instead of hanging.
      if (poll(&p, 1, 10000) <= 0) return out;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(ScriptedServer, RecordsRequestsAndAnswersInScriptOrder) {
  ScriptedServer server({Step::Reply(201, {{"X-One", "1"}}, "first").then_close()});
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  c.send("POST /p?q HTTP/1.1\r\nHost: h\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.read_to_end(), reply(201, {{"X-One", "1"}}, "first"));
  ASSERT_TRUE(server.wait_for_requests(1));
  auto r = server.request(0);
  EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/p?q");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // Host, X-B, x-a and Content-Length: order and spelling are kept as sent, while header() finds
  // x-a under another case.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[1].first, "X-B");
  EXPECT_EQ(r.headers[2].first, "x-a");
  EXPECT_EQ(r.header("X-A"), "1");
  EXPECT_EQ(r.body, "abc");
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(server.wait_closed(1));
}

TEST(ScriptedServer, CutsRequestsShortAndFallsBackWhenScriptIsUsedUp) {
  // Ten bytes are exactly "GET /long/", so the request line itself is cut.
  ScriptedServer server({Step::CloseAfter(10)});
  {
    RawClient c(server.port());
    c.send("GET /long/target HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), "");
  }
  RawClient c(server.port());
  c.send("GET /more HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_to_end(), reply(500, {{"Connection", "close"}}, "no script step left"));
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.request(0).raw, "GET /long/");
  EXPECT_FALSE(server.request(0).complete);
  EXPECT_EQ(server.request(1).connection, 2);
  EXPECT_EQ(server.unscripted(), 1u);
}

TEST(ScriptedServer, HeldStepWaitsForRelease) {
  ScriptedServer server(
      {Step::Reply(reply(200, {}, "late")).held().then_send("tail").then_close()});
  RawClient c(server.port());
  c.send("GET / HTTP/1.1\r\n\r\n");
  // The request is recorded while its answer is still held back.
  ASSERT_TRUE(server.wait_for_requests(1));
  server.release();
  EXPECT_EQ(c.read_to_end(), reply(200, {}, "late") + "tail");
}

}  // namespace
