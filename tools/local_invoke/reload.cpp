#include "tools/local_invoke/reload.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tools/local_invoke/instance.h"
#include "tools/local_invoke/make_side.h"
#include "tools/local_invoke/side.h"
#include "tools/spawn/spawn.h"

namespace local_invoke {

namespace fs = std::filesystem;
using function_service::Status;

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
// A tree larger than this is not scanned further: a watch of the wrong folder.
constexpr std::size_t kMaxWatchedFiles = 50000;

// What tells a replaced file from the one seen before.
struct Mark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime = 0, ctime = 0;
  bool operator==(const Mark&) const = default;
};

Mark mark_of(const std::string& path) {
  struct stat st;
  Mark m;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return m;
  m.exists = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  m.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return m;
}

// The sources under the watched paths, summed up: any file added, removed or written changes
// it. Hidden entries and CMake build trees (a CMakeCache.txt) are not sources.
struct SourceSum {
  std::size_t files = 0;
  std::size_t sum = 0;
  bool operator==(const SourceSum&) const = default;
};

void add_file(const fs::path& path, SourceSum* s) {
  const Mark m = mark_of(path.string());
  if (!m.exists) return;
  ++s->files;
  s->sum += std::hash<std::string>{}(path.string()) * 31 + static_cast<std::size_t>(m.mtime) +
            static_cast<std::size_t>(m.size);
}

SourceSum sum_sources(const std::vector<std::string>& paths) {
  SourceSum s;
  for (const std::string& root : paths) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      add_file(root, &s);
      continue;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (s.files >= kMaxWatchedFiles) return s;
      const fs::path& p = it->path();
      if (p.filename().string().starts_with(".")) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory(ec)) {
        if (fs::exists(p / "CMakeCache.txt", ec)) it.disable_recursion_pending();
        continue;
      }
      add_file(p, &s);
    }
  }
  return s;
}

std::string how_ended(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

struct Reloader::Impl {
  Impl(const Options& o, Report& r, const std::atomic<bool>& s)
      : options(o), report(r), stopping(s) {}

  const Options& options;
  Report& report;
  const std::atomic<bool>& stopping;
  std::string dir;  // the copies, one folder per generation
  mutable std::mutex mu;
  std::condition_variable cv;
  Program program;  // guarded by mu
  Mark seen;        // the executable as last looked at (accepted or refused)
  // The trial instance, made at the first reload and kept: a side lives as long as the tool.
  Waker waker;
  std::unique_ptr<Side> side;
  std::unique_ptr<Instance> trial;

  void say(const std::string& text) { report.say("local_invoke: reload: " + text); }

  // Sleeps one tick; false once the tool stops.
  bool tick() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, kTick, [this] { return stopping.load(); });
    return !stopping;
  }

  Status copy(int generation, std::string* path) {
    const std::string folder = dir + "/" + std::to_string(generation);
    std::error_code ec;
    fs::create_directory(folder, ec);
    const std::string to = folder + "/" + fs::path(options.executable).filename().string();
    if (!ec) fs::copy_file(options.executable, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, fs::status(options.executable, ec).permissions(), ec);
    if (ec) return Status::error("cannot copy " + options.executable + ": " + ec.message());
    *path = to;
    return Status();
  }

  // Removes the folder of one generation's copy; never the executable's own.
  void remove_copy(const std::string& path) {
    if (!path.starts_with(dir + "/")) return;
    std::error_code ec;
    fs::remove_all(fs::path(path).parent_path(), ec);
  }

  // Starts `path` in the trial instance; empty when it asked for an invocation, else why not.
  std::string try_start(const std::string& path) {
    if (!side) {
      MadeSide made = make_side(options, waker);
      if (!made.status.ok()) return made.status.message();
      side = std::move(made.side);
      trial = std::make_unique<Instance>(options, *side, waker, report, 0, stopping);
    }
    trial->set_program(path);
    std::string why;
    const Instance::Ready ready = trial->make_ready(&why);
    trial->stop();
    if (ready == Instance::Ready::kStopped) return "the tool is stopping";
    return ready == Instance::Ready::kReady ? "" : why;
  }

  // A settled new executable: tried, then taken or left out.
  void consider(const Mark& now, const std::function<void()>& accepted) {
    seen = now;
    const int generation = current().generation + 1;
    std::string path;
    if (Status s = copy(generation, &path); !s.ok()) {
      say(s.message() + "; the instances keep the build they run");
      return;
    }
    const std::string why = try_start(path);
    if (stopping) return;
    if (!why.empty()) {
      remove_copy(path);
      say("the new " + options.executable + " did not start (" + why +
          "); the instances keep the build they run");
      return;
    }
    std::string previous;
    {
      std::lock_guard<std::mutex> lock(mu);
      previous = program.path;
      program = {path, generation};
    }
    // Processes started from the old copy keep running from it; no start needs it again.
    remove_copy(previous);
    say(options.executable + " was replaced: build " + std::to_string(generation) +
        " serves the next invocations, each instance restarting once idle");
    accepted();
  }

  // Runs --build; true when it succeeded.
  bool build() {
    std::string shell = "/bin/sh", flag = "-c", command = options.build;
    char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
    tools::SpawnOptions spawn_options;
    spawn_options.stdout_fd = STDERR_FILENO;  // standard output is the tool's report
    spawn_options.stderr_fd = STDERR_FILENO;
    spawn_options.null_stdin = true;
    spawn_options.own_process_group = true;
    pid_t pid = -1;
    if (int rc = tools::spawn(shell.c_str(), argv, environ, spawn_options, &pid); rc != 0) {
      say("cannot run the build: " + std::string(std::strerror(rc)));
      return false;
    }
    int status = 0;
    bool signalled = false;
    for (;;) {
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) break;
      if (stopping && !signalled) {
        kill(-pid, SIGTERM);
        signalled = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stopping) return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      say("the build failed (" + how_ended(status) + "); the instances keep the build they run");
      return false;
    }
    return true;
  }

  Program current() const {
    std::lock_guard<std::mutex> lock(mu);
    return program;
  }
};

Reloader::Reloader(const Options& options, Report& report, const std::atomic<bool>& stopping)
    : impl_(std::make_unique<Impl>(options, report, stopping)) {}

Reloader::~Reloader() {
  remove_copies();
}

void Reloader::remove_copies() {
  if (impl_->dir.empty()) return;
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
  impl_->dir.clear();
}

Status Reloader::start() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/local_invoke.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return Status::error("cannot make a folder for the function's copies: " +
                         std::string(std::strerror(errno)));
  }
  impl_->dir = pattern;
  const std::string& executable = impl_->options.executable;
  impl_->seen = mark_of(executable);
  // What cannot be run is started as it is, so that the start says why in its own words.
  std::string path = executable;
  if (impl_->seen.exists && access(executable.c_str(), X_OK) == 0) {
    if (Status s = impl_->copy(1, &path); !s.ok()) return s;
  }
  impl_->program = {path, 1};
  return Status();
}

Reloader::Program Reloader::current() const {
  return impl_->current();
}

void Reloader::wake() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cv.notify_all();
}

void Reloader::run(const std::function<void()>& accepted) {
  Impl& r = *impl_;
  const bool watching = !r.options.watch.empty();
  SourceSum sources = watching ? sum_sources(r.options.watch) : SourceSum();
  Mark pending;  // a change seen on the last tick, not yet settled
  while (r.tick()) {
    if (watching) {
      SourceSum now = sum_sources(r.options.watch);
      if (!(now == sources)) {
        // Editors write in steps: the build starts once a tick passes without a change.
        while (r.tick()) {
          SourceSum later = sum_sources(r.options.watch);
          if (later == now) break;
          now = later;
        }
        if (r.stopping) return;
        sources = now;
        r.say("a source changed; building: " + r.options.build);
        const Mark before = mark_of(r.options.executable);
        const bool built = r.build();
        if (r.stopping) return;
        if (!built) {
          // Whatever a failed build left in place is not taken.
          r.seen = mark_of(r.options.executable);
          continue;
        }
        if (mark_of(r.options.executable) == before && before == r.seen) {
          r.say("built; " + r.options.executable + " is unchanged");
        }
      }
    }
    const Mark now = mark_of(r.options.executable);
    if (now == r.seen || !now.exists) {
      pending = Mark();
      continue;
    }
    // A link, then a strip, rewrite the file in steps: it is taken once it stays the same for
    // a tick and can be executed.
    if (!(now == pending) || access(r.options.executable.c_str(), X_OK) != 0) {
      pending = now;
      continue;
    }
    pending = Mark();
    r.consider(now, accepted);
  }
}

}  // namespace local_invoke
