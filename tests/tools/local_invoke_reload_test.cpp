// The serve mode following rebuilds: the function's executable replaced (by hand, or by the
// --build command a change under --watch runs) serves the next invocations once it starts; a
// build that fails, or one that does not start, is kept out and the old build goes on serving.
// The builds are the echo example (answers the event's message), the greeting (null) and this
// test program run as a function (RELOAD_TEST_FUNCTION set), which can hold an invocation.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "function_service/handler.h"
#include "function_service/start.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;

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

// The tool serving `executable` until the end of the scope, and what it printed.
class Served {
 public:
  Served(const std::string& executable, std::vector<std::string> extra,
         std::map<std::string, std::string> env) {
    ProcessOptions options;
    options.path = LOCAL_INVOKE_PATH;
    options.args = {"--serve", "0"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back(executable);
    options.env = std::move(env);
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["TSAN_OPTIONS"] = "atexit_sleep_ms=0";
    options.timeout = std::chrono::seconds(300);
    tool_ = std::make_unique<test_support::Process>(options);
    const std::string marker = " at http://127.0.0.1:";
    if (wait_for(marker)) port_ = std::atoi(out_.c_str() + out_.find(marker) + marker.size());
  }
  ~Served() {
    kill(tool_->pid(), SIGTERM);
    tool_->wait();
  }

  // Waits until the output holds `text` `times` times in all.
  bool wait_for(const std::string& text, int times = 1) {
    return test_support::eventually([&] {
      out_ += tool_->read_stdout_now();
      int n = 0;
      for (std::size_t at = out_.find(text); at != std::string::npos;
           at = out_.find(text, at + 1)) {
        ++n;
      }
      return n >= times;
    });
  }

  // The body of one RequestResponse invocation.
  std::string invoke(const std::string& event) const {
    ProcessOptions options;
    options.path = "/usr/bin/curl";
    options.args = {
        "-s",
        "-S",
        "-X",
        "POST",
        "--data-binary",
        event,
        "http://127.0.0.1:" + std::to_string(port_) + "/2015-03-31/functions/function/invocations"};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.timeout = std::chrono::seconds(60);
    ProcessResult run = test_support::run_process(options);
    return run.exit_status == 0 ? run.out : "curl failed: " + run.err;
  }

  const std::string& out() const { return out_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<test_support::Process> tool_;
  std::string out_;
  int port_ = 0;
};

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
      exe, {"--watch", scratch.dir + "/src", "--build", "sh " + scratch.dir + "/build.sh"}, {});
  ASSERT_NE(served.port(), 0) << served.out();
  ASSERT_EQ(served.invoke(R"({"message":"first"})"), R"("first")");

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
    EXPECT_EQ(served.invoke(step.event), step.answer) << served.out();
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
    Served served(exe, mode, {{kFixtureVariable, "1"}, {"RELOAD_RELEASE", release}});
    ASSERT_NE(served.port(), 0) << served.out();
    EXPECT_EQ(served.invoke("\"hi\""), R"("the old build")");
    std::string held;
    std::thread holder([&] { held = served.invoke("\"hold\""); });
    served.wait_for("RequestResponse on instance 1", 2);
    replace(BOOTSTRAP_PATH, exe);
    const bool reloaded = served.wait_for("was replaced: build 2");
    scratch.write("release", "");
    holder.join();
    ASSERT_TRUE(reloaded) << served.out();
    EXPECT_EQ(held, R"("held by the old build")");
    EXPECT_EQ(served.invoke("\"hi\""), "null") << served.out();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFixtureVariable) != nullptr) function_service::start(fixture);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
