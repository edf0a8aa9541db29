// The serve mode's InvokeWithResponseStream with a real client: the AWS SDK for JavaScript v3
// (tests/tools/sdk, installed by the install step), its InvokeWithResponseStreamCommand pointed
// at the tool serving the streaming example. Each PayloadChunk holds bytes as the function sent
// them, as they came; InvokeComplete ends the stream, with the error when there was one.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/served.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;

const std::string kSdk = std::string(SOURCE_DIR) + "/tests/tools/sdk";

using test_support::Served;

// The client's lines, each a JSON object. A client that ends otherwise than with `status` (or
// not at all: a reply cut short of its last chunk keeps it waiting) adds a last line saying so.
std::vector<boost::json::value> stream(int port, const std::string& function,
                                       const std::string& payload, int status = 0) {
  ProcessOptions options;
  options.path = "/usr/bin/env";
  options.args = {"node", kSdk + "/invoke_stream.mjs", std::to_string(port), function, payload};
  options.env = {{"PATH", "/usr/bin:/bin:/usr/local/bin"}, {"NODE_NO_WARNINGS", "1"}};
  options.timeout = std::chrono::seconds(60);
  ProcessResult run = test_support::run_process(options);
  std::vector<boost::json::value> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    lines.push_back(ec ? boost::json::value("unparsable: " + line) : v);
  }
  if (lines.empty()) lines.push_back(boost::json::value("no output; stderr: " + run.err));
  if (run.timed_out || run.exit_status != status) {
    lines.push_back(
        boost::json::value("client ended with status " + std::to_string(run.exit_status) +
                           (run.timed_out ? ", timed out" : "") + "; stderr: " + run.err));
  }
  return lines;
}

std::string texts(const std::vector<boost::json::value>& lines) {
  std::string all;
  for (const auto& l : lines) all += boost::json::serialize(l) + "\n";
  return all;
}

TEST(ServeStreaming, PayloadChunksArriveAsSentThenInvokeComplete) {
  Served served({STREAM_EXAMPLE_PATH});
  ASSERT_NE(served.port(), 0);
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> chunks;
    std::string complete;  // InvokeComplete as JSON
  };
  const std::vector<Case> cases = {
      {"paced pieces",
       R"({"pieces":3,"delay_ms":150})",
       {"piece 1 of 3\n", "piece 2 of 3\n", "piece 3 of 3\n"},
       "{}"},
      {"failed after a piece",
       R"({"pieces":3,"fail_after":1})",
       {"piece 1 of 3\n"},
       R"({"ErrorCode":"StreamBroken","ErrorDetails":"the source went away after 1 pieces"})"},
      {"failed before any byte",
       R"({"pieces":3,"fail_after":0})",
       {},
       R"({"ErrorCode":"StreamBroken","ErrorDetails":"the source went away after 0 pieces"})"},
      {"function url answer",
       R"({"pieces":1,"url":true})",
       {std::string(R"({"statusCode":200,"headers":{"content-type":"text/plain"},)"
                    R"("cookies":["visited=1; Path=/"]})") +
        std::string(8, '\0') + "piece 1 of 1\n"},
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boost::json::value> lines = stream(served.port(), "function", c.payload);
    ASSERT_GE(lines.size(), 2u) << texts(lines);
    EXPECT_EQ(boost::json::serialize(lines.front()), R"({"status":200,"version":"$LATEST"})");
    EXPECT_EQ(boost::json::serialize(lines.back()), R"({"complete":)" + c.complete + "}")
        << texts(lines);
    std::string got, want;
    std::vector<double> at;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const boost::json::object* o = lines[i].if_object();
      ASSERT_TRUE(o && o->contains("chunk")) << texts(lines);
      got += std::string(o->at("chunk").as_string());
      at.push_back(o->at("ms").to_number<double>());
    }
    for (const std::string& chunk : c.chunks) want += chunk;
    EXPECT_EQ(got, want) << texts(lines);
    if (c.chunks.size() == 3) {
      // Three chunks, the last well after the first (two pauses of 150 ms between them, timed by
      // the client to the millisecond): none waited for the end.
      ASSERT_EQ(at.size(), 3u) << texts(lines);
      EXPECT_GE(at[2] - at[0], 200.0) << texts(lines);
    }
  }
}

// A function that does not stream still answers a streaming call: its result is one chunk.
TEST(ServeStreaming, ABufferedResultIsOneChunkAndUnknownFunctionsAreRefused) {
  Served served({ECHO_PATH});
  ASSERT_NE(served.port(), 0);
  std::vector<boost::json::value> lines = stream(served.port(), "function", R"({"message":"hi"})");
  ASSERT_EQ(lines.size(), 3u) << texts(lines);
  EXPECT_EQ(lines[1].at("chunk"), "\"hi\"");
  EXPECT_EQ(boost::json::serialize(lines[2]), R"({"complete":{}})");
  std::vector<boost::json::value> refused = stream(served.port(), "elsewhere", "{}", 1);
  ASSERT_EQ(refused.size(), 1u) << texts(refused);
  EXPECT_TRUE(std::string(refused[0].at("failed").as_string())
                  .starts_with("ResourceNotFoundException: Function not found: "))
      << texts(refused);
}

}  // namespace
