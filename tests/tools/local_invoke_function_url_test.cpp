// Function URLs served by `local_invoke --serve` under /lambda-url/<function>/, tried with curl
// as against a deployed URL: routes, JSON and binary bodies both ways, cookies, a streamed
// answer with its head, and the answers the service gives for what cannot be one.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"

namespace {

using test_support::ProcessOptions;
using test_support::Served;

// Starts the tool on an example function, sends it real HTTP requests with curl and checks what
// comes back. Each request runs its own curl process, whose output is cut at the first blank line
// into a Reply of status, headers and body. The body stays exactly as it was on the wire, so a
// chunked one must go through chunks() before its pieces can be compared. Every test first asserts
// a non-zero port, since the request URLs depend on a running server.
struct Reply {
  int status = 0;
  // A multimap, since a response may repeat a name, as it does with one set-cookie line for each
  // cookie.
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Returns a Reply with status 0 when the output has no complete head, for instance when curl could
// not connect, so the caller's status check fails instead of the parsing.
Reply curl(const std::string& url, std::vector<std::string> args = {}) {
  test_support::Scratch scratch("local_invoke_function_url_test");
  ProcessOptions options;
  options.path = "/usr/bin/curl";
  // -i prints the response head before the body, and --raw leaves the chunk framing in place. -s
  // hides the progress meter while -S still reports errors.
  options.args = {"-s", "-S", "-i", "--raw"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(url);
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(60);
  const std::string text = test_support::run_process(options).out;
  Reply reply;
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::istringstream head(text.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so atoi starts at 9 and stops after 404.
  reply.status = std::atoi(line.c_str() + line.find(' ') + 1);
  while (std::getline(head, line)) {
    // getline cuts at the line feed only, so the carriage return would otherwise end up in the
    // header's value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  reply.body = text.substr(end + 4);
  return reply;
}

// A missing header gives "(none)", which reads clearly in a failed comparison and differs from a
// header that is present but empty.
std::string header(const Reply& reply, const std::string& name) {
  auto found = reply.headers.find(name);
  return found == reply.headers.end() ? "(none)" : found->second;
}

// The chunks of a chunked body, as curl --raw passes them on.
std::vector<std::string> chunks(std::string body) {
  std::vector<std::string> out;
  // Each turn takes one chunk off the front: a size in hex, a line end, the data and another line
  // end. For "d\r\npiece 1 of 3\n\r\n" eol is 1 and size is 13, so the data starts at 3 and 1 + 2
  // + 13 + 2 = 18 bytes are erased.
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string::npos) return out;
    const std::size_t size = std::stoul(body.substr(0, eol), nullptr, 16);
    // The chunk of size zero marks the end of the body and is not itself a piece.
    if (size == 0) return out;
    out.push_back(body.substr(eol + 2, size));
    body.erase(0, eol + 2 + size + 2);
  }
}

TEST(ServeFunctionUrl, HttpApiExampleAnswersAsADeployedUrl) {
  for (const char* mode : {"", "--rpc"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args;
    // The default mode adds nothing, because an empty string would reach the tool as an argument
    // of its own.
    if (*mode != '\0') args.push_back(mode);
    args.push_back(HTTP_API_EXAMPLE_PATH);
    Served tool(args);
    ASSERT_NE(tool.port(), 0) << tool.out();
    const std::string base = tool.url() + "/lambda-url/function";

    Reply get = curl(base + "/orders?id=7");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(header(get, "content-type"), "application/json");
    EXPECT_EQ(get.body, R"({"id":"7"})");

    Reply post =
        curl(base + "/orders", {"-H", "Content-Type: application/json", "-H", "Cookie: session=1",
                                "--data-binary", R"({"item":"tea"})"});
    EXPECT_EQ(post.status, 201);
    EXPECT_EQ(header(post, "set-cookie"), "last-order=1; Path=/");
    EXPECT_EQ(post.body, R"({"item":"tea","status":"placed"})");

    // A body of another type reaches the function base64-encoded and is decoded for it.
    Reply binary = curl(base + "/orders", {"-H", "Content-Type: application/octet-stream",
                                           "--data-binary", R"({"item":"cup"})"});
    EXPECT_EQ(binary.status, 201);
    EXPECT_EQ(binary.body, R"({"item":"cup","status":"placed"})");

    Reply pixel = curl(base + "/pixel");
    EXPECT_EQ(pixel.status, 200);
    EXPECT_EQ(header(pixel, "content-type"), "image/gif");
    // The length is given because the image holds zero bytes, at which a plain C string would end:
    // 6 bytes of signature and 7 more.
    EXPECT_EQ(pixel.body, std::string("GIF89a\x01\0\x01\0\0\0\0", 13));

    // This 404 is the function's own answer, and its text shows that the function sees the path
    // without /lambda-url/function. The next one is the tool's, for a function name it does not
    // serve, and is told apart by its error type header.
    Reply missing = curl(base + "/nowhere", {"-X", "DELETE"});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"no route for /nowhere"})");

    Reply other = curl(tool.url() + "/lambda-url/other/orders");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(header(other, "x-amzn-errortype"), "ResourceNotFoundException");
  }
}

TEST(ServeFunctionUrl, StreamedAnswerIsChunkedHeadFirst) {
  Served tool({STREAM_EXAMPLE_PATH});
  ASSERT_NE(tool.port(), 0) << tool.out();
  Reply streamed = curl(tool.url() + "/lambda-url/function/");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(header(streamed, "content-type"), "text/plain");
  EXPECT_EQ(header(streamed, "set-cookie"), "visited=1; Path=/");
  EXPECT_EQ(header(streamed, "transfer-encoding"), "chunked");
  // Comparing the list, not the joined text, proves that each piece travelled as a chunk of its
  // own and that the head did not leak into the body.
  EXPECT_EQ(chunks(streamed.body),
            (std::vector<std::string>{"piece 1 of 3\n", "piece 2 of 3\n", "piece 3 of 3\n"}));

  // Over the legacy RPC interface the same answer comes whole.
  Served rpc({"--rpc", STREAM_EXAMPLE_PATH});
  ASSERT_NE(rpc.port(), 0) << rpc.out();
  Reply whole = curl(rpc.url() + "/lambda-url/function/");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "set-cookie"), "visited=1; Path=/");
  // Compared without chunks(), so any chunk framing in this reply would fail the test.
  EXPECT_EQ(whole.body, "piece 1 of 3\npiece 2 of 3\npiece 3 of 3\n");
}

TEST(ServeFunctionUrl, FailuresAreBadGateway) {
  // The echo example refuses an event without a message: a function error.
  Served tool({ECHO_PATH});
  ASSERT_NE(tool.port(), 0) << tool.out();
  Reply failed = curl(tool.url() + "/lambda-url/function/");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"Message":"Internal Server Error"})");
  // The client gets only the general message, so the cause has to be found in the tool's own
  // output. That may come later than the reply, hence the wait.
  EXPECT_TRUE(tool.wait_for("the invocation ended with")) << tool.out();
}

}  // namespace
