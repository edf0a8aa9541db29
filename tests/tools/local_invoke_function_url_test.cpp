// Function URLs served by `local_invoke --serve` under /lambda-url/<function>/, tried with curl
// as against a deployed URL: routes, JSON and binary bodies both ways, cookies, a streamed
// answer with its head, and the answers the service gives for what cannot be one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/served.h"

namespace {

using test_support::Served;

using Reply = test_support::CurlReply;

// curl as against a deployed URL, the body as it came (chunked framing and all).
Reply curl(const std::string& url, std::vector<std::string> args = {}) {
  args.insert(args.begin(), "--raw");
  return test_support::curl(args, url);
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
    if (*mode != '\0') args.push_back(mode);
    args.push_back(HTTP_API_EXAMPLE_PATH);
    Served tool(args);
    ASSERT_NE(tool.port(), 0) << tool.out();
    const std::string base = tool.url() + "/lambda-url/function";

    Reply get = curl(base + "/orders?id=7");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("content-type"), "application/json");
    EXPECT_EQ(get.body, R"({"id":"7"})");

    Reply post =
        curl(base + "/orders", {"-H", "Content-Type: application/json", "-H", "Cookie: session=1",
                                "--data-binary", R"({"item":"tea"})"});
    EXPECT_EQ(post.status, 201);
    EXPECT_EQ(post.header("set-cookie"), "last-order=1; Path=/");
    EXPECT_EQ(post.body, R"({"item":"tea","status":"placed"})");

    // A body of another type reaches the function base64-encoded and is decoded for it.
    Reply binary = curl(base + "/orders", {"-H", "Content-Type: application/octet-stream",
                                           "--data-binary", R"({"item":"cup"})"});
    EXPECT_EQ(binary.status, 201);
    EXPECT_EQ(binary.body, R"({"item":"cup","status":"placed"})");

    Reply pixel = curl(base + "/pixel");
    EXPECT_EQ(pixel.status, 200);
    EXPECT_EQ(pixel.header("content-type"), "image/gif");
    EXPECT_EQ(pixel.body, std::string("GIF89a\x01\0\x01\0\0\0\0", 13));

    Reply missing = curl(base + "/nowhere", {"-X", "DELETE"});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"no route for /nowhere"})");

    Reply other = curl(tool.url() + "/lambda-url/other/orders");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.header("x-amzn-errortype"), "ResourceNotFoundException");
  }
}

TEST(ServeFunctionUrl, StreamedAnswerIsChunkedHeadFirst) {
  Served tool({STREAM_EXAMPLE_PATH});
  ASSERT_NE(tool.port(), 0) << tool.out();
  Reply streamed = curl(tool.url() + "/lambda-url/function/");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "text/plain");
  EXPECT_EQ(streamed.header("set-cookie"), "visited=1; Path=/");
  EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunks(streamed.body),
            (std::vector<std::string>{"piece 1 of 3\n", "piece 2 of 3\n", "piece 3 of 3\n"}));

  // Over the legacy RPC interface the same answer comes whole.
  Served rpc({"--rpc", STREAM_EXAMPLE_PATH});
  ASSERT_NE(rpc.port(), 0) << rpc.out();
  Reply whole = curl(rpc.url() + "/lambda-url/function/");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("set-cookie"), "visited=1; Path=/");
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
