// The serve mode following rebuilds: the function's executable replaced (by hand, or by the
// --build command a change under --watch runs) serves the next invocations once it starts; a
// build that fails, or one that does not start, is kept out and the old build goes on serving.
// The builds are the echo example (answers the event's message), the greeting (null) and this
// test program run as a function (RELOAD_TEST_FUNCTION set), which can hold an invocation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "function_service/handler.h"
#include "function_service/start.h"
#include "tests/support/scratch.h"
#include "tests/support/served.h"

namespace {

namespace fs = std::filesystem;
using test_support::Served;

const char kFixtureVariable[] = "RELOAD_TEST_FUNCTION";

// "hold" waits until the test makes the file RELOAD_RELEASE; anything else is answered at once.
function_service::Result fixture(std::string_view payload) {
  if (payload == "\"hold\"") {
    while (!fs::exists(std::getenv("RELOAD_RELEASE"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "held by the old build";
  }
  return "the old build";
}

// Replaces `to` by `from` as a linker does: a new file renamed over the old one.
void replace(const std::string& from, const std::string& to) {
  fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
  fs::rename(to + ".new", to);
}

// The body of one RequestResponse invocation of the tool at `url`.
std::string invoke(const std::string& url, const std::string& event) {
  return test_support::curl({"-X", "POST", "--data-binary", event},
                            url + test_support::invoke_path())
      .body;
}

// Each step changes what --build does (or the executable itself), then an invocation shows
// which build answered.
TEST(ServeReload, FollowsBuildsThatStartAndKeepsOutThoseThatDoNot) {
  test_support::Scratch scratch("local_invoke_reload_test");
  const std::string exe = scratch.dir + "/bin/bootstrap";
  fs::create_directories(scratch.dir + "/bin");
  fs::create_directories(scratch.dir + "/src");
  fs::copy_file(ECHO_PATH, exe);
  scratch.write("src/version", "echo");
  scratch.write("garbage", "not an executable of any kind");
  fs::permissions(scratch.dir + "/garbage", fs::perms::owner_all);
  // Writes the new build next to the old one and renames it over, as a linker does.
  scratch.write("build.sh", "case \"$(cat '" + scratch.dir +
                                "/src/version')\" in\n"
                                "  greeting) from='" BOOTSTRAP_PATH
                                "' ;;\n"
                                "  garbage) from='" +
                                scratch.dir +
                                "/garbage' ;;\n"
                                "  *) echo 'main.cpp:1: error' >&2; exit 3 ;;\n"
                                "esac\n"
                                "cp \"$from\" '" +
                                exe + ".new' && mv '" + exe + ".new' '" + exe + "'\n");
  Served served(
      {"--watch", scratch.dir + "/src", "--build", "sh " + scratch.dir + "/build.sh", exe});
  ASSERT_NE(served.port(), 0) << served.out();
  ASSERT_EQ(invoke(served.url(), R"({"message":"first"})"), R"("first")");

  struct Step {
    const char* what;
    std::string version;  // written to src/version; empty: the executable replaced by hand
    std::string by_hand;  // what replaces it by hand
    std::string line;     // the reload line
    std::string event, answer;
  };
  const Step steps[] = {
      {"a build that starts serves the next invocation", "greeting", "",
       "was replaced: build 2 serves the next invocations", R"({"message":"x"})", "null"},
      {"a build that fails is kept out", "broken", "", "the build failed (exit status 3)",
       R"({"message":"x"})", "null"},
      {"a build that does not start is kept out", "garbage", "", "did not start (cannot start",
       R"({"message":"x"})", "null"},
      {"an executable replaced by hand serves too", "", ECHO_PATH, "was replaced: build 3",
       R"({"message":"back"})", R"("back")"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.version.empty()) {
      scratch.write("src/version", step.version);
    } else {
      replace(step.by_hand, exe);
    }
    ASSERT_TRUE(served.wait_for(step.line)) << served.out();
    EXPECT_EQ(invoke(served.url(), step.event), step.answer) << served.out();
  }
}

// An invocation under way when the new build arrives ends on the old one; the next one runs on
// the new build. Alike when one process takes several at once.
TEST(ServeReload, AnInvocationUnderWayFinishesOnTheOldBuild) {
  const std::vector<std::vector<std::string>> modes = {{}, {"--max-concurrency", "2"}};
  for (const std::vector<std::string>& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "one at a time" : "two at once");
    test_support::Scratch scratch("local_invoke_reload_test");
    const std::string exe = scratch.dir + "/bootstrap";
    fs::copy_file(test_support::self_path(), exe);
    const std::string release = scratch.dir + "/release";
    std::vector<std::string> args = mode;
    args.push_back(exe);
    Served served(args, {{kFixtureVariable, "1"}, {"RELOAD_RELEASE", release}});
    ASSERT_NE(served.port(), 0) << served.out();
    EXPECT_EQ(invoke(served.url(), "\"hi\""), R"("the old build")");
    std::string held;
    std::thread holder([&] { held = invoke(served.url(), "\"hold\""); });
    EXPECT_TRUE(served.wait_for("RequestResponse on instance 1", 2)) << served.out();
    replace(BOOTSTRAP_PATH, exe);
    const bool reloaded = served.wait_for("was replaced: build 2");
    scratch.write("release", "");
    holder.join();
    ASSERT_TRUE(reloaded) << served.out();
    EXPECT_EQ(held, R"("held by the old build")");
    EXPECT_EQ(invoke(served.url(), "\"hi\""), "null") << served.out();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFixtureVariable) != nullptr) function_service::start(fixture);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
