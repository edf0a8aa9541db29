// The serve mode's InvokeWithResponseStream with a real client: the AWS SDK for JavaScript v3
// (tests/tools/sdk, installed by the install step), its InvokeWithResponseStreamCommand pointed
// at the tool serving the streaming example, or this test program run as a function
// (LOCAL_INVOKE_STREAM_TEST_FUNCTION set). Each PayloadChunk holds bytes as the function sent
// them, as they came; InvokeComplete ends the stream, with the error when there was one.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "function_service/handler.h"
#include "function_service/response_writer.h"
#include "function_service/start.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;

const std::string kSdk = std::string(SOURCE_DIR) + "/tests/tools/sdk";
const char kFixtureVariable[] = "LOCAL_INVOKE_STREAM_TEST_FUNCTION";
constexpr int kHeldPieces = 3;

using test_support::Served;

// The test function: piece i goes out only once the file go-(i-1) is in GO_DIR, which the test
// leaves there when the caller has had piece i-1. It gives up after a minute rather than hang.
function_service::Result held_pieces(std::string_view, function_service::ResponseWriter& out) {
  const std::string dir = std::getenv("GO_DIR");
  for (int i = 1; i <= kHeldPieces; ++i) {
    const std::string go = dir + "/go-" + std::to_string(i - 1);
    for (int tries = 0; i > 1 && tries < 12000 && !std::filesystem::exists(go); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (i > 1 && !std::filesystem::exists(go)) {
      return function_service::HandlerError{"not let go on after piece " + std::to_string(i - 1),
                                            "NeverLetGo"};
    }
    out.write("piece " + std::to_string(i) + "\n");
    out.flush();
  }
  return function_service::Result();
}

ProcessOptions client(int port, const std::string& function, const std::string& payload) {
  ProcessOptions options;
  options.path = "/usr/bin/env";
  options.args = {"node", kSdk + "/invoke_stream.mjs", std::to_string(port), function, payload};
  options.env = {{"PATH", "/usr/bin:/bin:/usr/local/bin"}, {"NODE_NO_WARNINGS", "1"}};
  options.timeout = std::chrono::seconds(60);
  return options;
}

std::vector<boost::json::value> parsed_lines(const std::string& out) {
  std::vector<boost::json::value> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    lines.push_back(ec ? boost::json::value("unparsable: " + line) : v);
  }
  return lines;
}

// The client's lines, each a JSON object. A client that ends otherwise than with `status` (or
// not at all: a reply cut short of its last chunk keeps it waiting) adds a last line saying so.
std::vector<boost::json::value> stream(int port, const std::string& function,
                                       const std::string& payload, int status = 0) {
  ProcessResult run = test_support::run_process(client(port, function, payload));
  std::vector<boost::json::value> lines = parsed_lines(run.out);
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
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const boost::json::object* o = lines[i].if_object();
      ASSERT_TRUE(o && o->contains("chunk")) << texts(lines);
      got += std::string(o->at("chunk").as_string());
    }
    for (const std::string& chunk : c.chunks) want += chunk;
    EXPECT_EQ(got, want) << texts(lines);
  }
}

// No piece waits for the next, nor for the end: the function writes each piece only once the
// caller has the one before it, so a tool that held any back would never be let go on. Order,
// not time: a slow machine only makes it slower.
TEST(ServeStreaming, EachPieceReachesTheCallerBeforeTheFunctionWritesTheNext) {
  test_support::Scratch scratch("local_invoke_stream_test");
  Served served({"--timeout", "120", test_support::self_path()},
                {{kFixtureVariable, "held"}, {"GO_DIR", scratch.dir}});
  ASSERT_NE(served.port(), 0) << served.out();
  ProcessOptions options = client(served.port(), "function", "{}");
  options.timeout = std::chrono::seconds(120);
  test_support::Process caller(options);
  auto chunks_so_far = [&] {
    std::vector<std::string> chunks;
    for (const boost::json::value& line : parsed_lines(caller.read_stdout_now())) {
      const boost::json::object* o = line.if_object();
      if (o != nullptr && o->contains("chunk")) chunks.emplace_back(o->at("chunk").as_string());
    }
    return chunks;
  };
  for (int piece = 1; piece < kHeldPieces; ++piece) {
    std::vector<std::string> chunks = chunks_so_far();
    for (int i = 0; i < 12000 && chunks.size() < static_cast<std::size_t>(piece); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      chunks = chunks_so_far();
    }
    // Exactly this many: the function has written no more yet.
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(piece))
        << "the caller never had piece " << piece << " while the function waited\n"
        << caller.read_stdout_now() << served.out();
    EXPECT_EQ(chunks.back(), "piece " + std::to_string(piece) + "\n");
    scratch.write("go-" + std::to_string(piece), "");
  }
  ProcessResult run = caller.wait();
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  std::vector<boost::json::value> lines = parsed_lines(run.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kHeldPieces) + 2) << texts(lines);
  EXPECT_EQ(lines.back().at("complete"), boost::json::object()) << texts(lines);
  EXPECT_EQ(lines[kHeldPieces].at("chunk").as_string(),
            "piece " + std::to_string(kHeldPieces) + "\n");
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

int main(int argc, char** argv) {
  if (std::getenv(kFixtureVariable) != nullptr) function_service::start(held_pieces);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
