/*
 * Runs one function process through its whole life. make_ready() starts the child or starts it
 * again and waits until the side calls it ready; invoke() then hands over one invocation and turns
 * the way the wait ended into a Finished; idle_until() watches the child between invocations, and
 * stop() ends it with SIGTERM. invoke() starts no process itself, so make_ready() has to come
 * first. Each path on which the child ends goes through side_ended(), so the side lets go of the
 * old process before a new one starts. Output lines are reported as they come and also collected
 * for the invocation they belong to.
 */
#include "tools/local_invoke/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "tools/local_invoke/duration_text.h"

namespace local_invoke {

namespace {

// The service's stream names: the day, the version and 32 hex digits.
std::string log_stream_name() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mu;
  // All callers share one generator and each draw changes its state, so they take turns. The lock
  // lasts until the return, past both draws.
  std::lock_guard<std::mutex> lock(mu);
  char id[40];
  // Each 64-bit draw is padded with zeros to 16 digits, so the two always make 32.
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return std::string(day) + "/[$LATEST]" + id;
}

}  // namespace

// Plain calls, for a read error on the file of a process that just ended makes the library's
// file streams throw.
int peak_memory_mb(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  size_t size = 0;
  // A read may return only part of the file, so it goes on until the end of the file or a full
  // buffer. One byte stays free for the terminator that strstr needs.
  for (ssize_t n;
       size < sizeof text - 1 && (n = ::read(fd, text + size, sizeof text - 1 - size)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  text[size] = '\0';
  // The leading line feed ties the match to the start of a line. The pattern is 7 characters long,
  // so line + 7 is where the number's padding begins; atol skips the blanks and stops at the unit.
  const char* line = std::strstr(text, "\nVmHWM:");
  if (line == nullptr) return 0;
  long kb = std::atol(line + 7);
  // Rounds up to whole MiB: 10240 KiB gives 10, 10241 KiB gives 11.
  return static_cast<int>((kb + 1023) / 1024);
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(d.count()) / 1000);
  return text;
}

// One wait for whatever comes first: a wake-up, output, the child's end or the deadline. A
// deadline of max() leaves the time-out at -1, with which poll waits without limit.
void Instance::poll_once(Steady::time_point deadline) {
  int left = -1;
  if (deadline != Steady::time_point::max()) {
    left = static_cast<int>(std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count(), 1 << 30));
  }
  // Without a pidfd the child's end is only seen by asking now and then.
  if (child_.running() && child_.end_fd() < 0 && (left < 0 || left > 50)) left = 50;
  // poll passes over negative descriptors, so a closed pipe or a missing pidfd can keep its place
  // in the array. Which descriptor was ready is not passed on; the caller has to look again for
  // itself.
  pollfd fds[4] = {{waker_.fd(), POLLIN, 0},
                   {child_.out_fd(), POLLIN, 0},
                   {child_.err_fd(), POLLIN, 0},
                   {child_.end_fd(), POLLIN, 0}};
  poll(fds, 4, left);
  waker_.clear();
}

// Shows whole lines only; the start of an unfinished line stays in the child's buffer until the
// rest arrives or flush() hands it over.
void Instance::drain() {
  child_.drain([this](bool is_log, std::string line) { show(is_log, std::move(line)); });
}

void Instance::flush() {
  child_.flush([this](bool is_log, std::string line) { show(is_log, std::move(line)); });
}

void Instance::show(bool is_log, std::string line) {
  // Kept for last_log_suffix(), which quotes it when the function dies or does not get ready.
  if (is_log) last_log_ = line;
  // A line counts for the instance and its current invocation unless it is a log line that
  // owner_of() ties to a running one; then both the report's key and the collected output are the
  // owner's. Standard output is not matched to an owner.
  int key = index_;
  std::string* output = &invocation_log_;
  if (Running* owner = is_log ? owner_of(line) : nullptr) {
    key = owner->key;
    output = &owner->output;
  }
  *output += line;
  *output += '\n';
  report_.line(key, is_log ? Label::kLog : Label::kStdout, line);
}

std::map<std::string, std::optional<std::string>> Instance::child_env() {
  std::map<std::string, std::optional<std::string>> env;
  const std::string name = options_.function_name;
  const std::string region = options_.region;
  std::error_code ec;
  std::filesystem::path task_root =
      std::filesystem::absolute(options_.executable, ec).parent_path();
  // The service's variables; an explicit option beats the tool's environment, which beats the
  // defaults. The provided runtimes define no AWS_EXECUTION_ENV, so neither does the tool.
  struct Default {
    const char* name;
    std::string value;
    bool from_option;
  };
  const Default defaults[] = {
      {"AWS_LAMBDA_FUNCTION_NAME", name, options_.arn_given},
      {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST", false},
      {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", std::to_string(options_.memory_mb),
       options_.memory_given},
      {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/" + name, options_.arn_given},
      {"AWS_LAMBDA_LOG_STREAM_NAME", log_stream_name(), options_.arn_given},
      {"AWS_REGION", region, options_.arn_given},
      {"AWS_DEFAULT_REGION", region, options_.arn_given},
      {"LAMBDA_TASK_ROOT", task_root.string(), false},
      {"LAMBDA_RUNTIME_DIR", "/var/runtime", false},
      {"_HANDLER", std::filesystem::path(options_.executable).filename().string(), false},
      {"TZ", ":UTC", false},
  };
  for (const Default& d : defaults) {
    // A variable the tool's environment already has is left out of the map, so the child inherits
    // it unchanged. With AWS_REGION set and no ARN given, for example, the tool's own region
    // stays.
    if (d.from_option || std::getenv(d.name) == nullptr) env[d.name] = d.value;
  }
  for (const auto& [key, value] : options_.env) env[key] = value;
  // The side's variables point the function at the tool, whatever else was asked.
  for (const auto& [key, value] : side_.child_env()) {
    // An empty value from the side means the variable must not exist in the child, which start()
    // expects as no value. This loop runs last so that it overwrites both the defaults and the
    // user's settings.
    env[key] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  return env;
}

std::string Instance::last_log_suffix() const {
  return last_log_.empty() ? std::string("; it logged nothing")
                           : "; its last log line: " + last_log_;
}

// The side lets go of the child: nothing of its arrives after this, and what had arrived shows
// now, with the invocation it belongs to.
void Instance::side_ended() {
  side_.child_ended();
  for (const auto& [label, text] : side_.take_lines()) report_.labelled(index_, label, text);
  show_owned_lines();
}

// The pipes are read only after the wait, when the process can write no more, so its last output
// is still shown. flush() follows drain() to bring out a final line that has no line end.
void Instance::end_child() {
  child_.signal(SIGKILL);
  child_.wait(1000);
  drain();
  flush();
  side_ended();
}

void Instance::ended_with(Outcome outcome, Finished* finished) {
  finished->kind = outcome.error ? Finished::Kind::kError : Finished::Kind::kResult;
  finished->document = std::move(outcome.document);
  finished->error_type = std::move(outcome.error_type);
  finished->streamed = outcome.streamed;
  finished->body_at = outcome.body_at;
  // The size limit applies to results only: an error document is kept whatever its length, unless
  // the outcome itself is marked too large.
  if (outcome.too_large || (!outcome.error && finished->document.size() > kMaxResponse)) {
    // As the service answers a response it cannot hand back whole.
    finished->kind = Finished::Kind::kError;
    finished->document = boost::json::serialize(boost::json::object{
        {"errorMessage", "Response payload size exceeded maximum allowed payload size (" +
                             std::to_string(kMaxResponse) + " bytes)."},
        {"errorType", "Function.ResponseSizeTooLarge"}});
    // These described the document just replaced; left as they were, they would be applied to the
    // new one.
    finished->error_type.clear();
    finished->streamed = false;
    finished->body_at = 0;
  }
  finished->took = outcome.took;
}

void Instance::died_during(Finished* finished) {
  side_ended();
  ++deaths_;
  // The peak comes from the reaped child, since its entry under /proc is gone by now. The caller
  // fills in the time taken.
  finished->max_memory_mb = static_cast<int>((child_.peak_kb() + 1023) / 1024);
  finished->kind = Finished::Kind::kLost;
  finished->detail =
      "the function ended (" + ended_how_ + ") during the invocation" + last_log_suffix();
  finished->how = ended_how_;
}

// fresh_ is true from a start until the child is first ready, and decides what a failure means. A
// fresh child that ends or stays silent gives kFailed with the reason in `why`; one that had been
// ready before counts as a death and the loop starts another. As the new one is fresh again, a
// function that dies at every start cannot keep the loop going.
Instance::Ready Instance::make_ready(std::string* why) {
  for (;;) {
    if (stopping_) return Ready::kStopped;
    if (!child_.running()) {
      std::map<std::string, std::optional<std::string>> env = child_env();
      side_.child_started();
      last_log_.clear();
      started_at_ = Steady::now();
      if (function_service::Status s = child_.start(
              program_.empty() ? options_.executable : program_, env, options_.wrapper);
          !s.ok()) {
        // The side was told of a child before the start was tried, so it has to be told that there
        // is none.
        side_ended();
        *why = s.message();
        start_failed_ = true;
        return Ready::kFailed;
      }
      side_.child_running(child_.pid());
      fresh_ = true;
      start_failed_ = false;
      init_error_ = {};
    }
    Wait w = wait_until([this] { return side_.ready(); }, Steady::now() + options_.start_timeout);
    if (w == Wait::kDone) {
      if (fresh_) {
        init_ = Steady::now() - started_at_;
        std::string line = "local_invoke: started pid " + std::to_string(child_.pid());
        if (options_.concurrency > 1) line += " (instance " + std::to_string(index_) + ")";
        report_.say(line + "; " + (options_.rpc ? "port open and Ping answered" : "first poll") +
                    " after " + millis(*init_));
      }
      fresh_ = false;
      return Ready::kReady;
    }
    if (w == Wait::kStopped) return Ready::kStopped;
    if (w == Wait::kTimedOut) {
      const std::string what = options_.rpc ? "answer Ping on its port" : "poll for an invocation";
      end_child();
      if (fresh_) {
        // The tool killed this one, so there is no end of the function's own to tell of, and an
        // earlier child's must not remain.
        ended_how_.clear();
        *why = "the function did not " + what + " within " + seconds(options_.start_timeout) +
               last_log_suffix();
        return Ready::kFailed;
      }
      ++deaths_;
      report_.line(index_, Label::kDied,
                   "the function did not " + what + " again within " +
                       seconds(options_.start_timeout) + "; it was stopped");
      // end_child() has reaped the process, so the next round finds none running and starts a new
      // one.
      continue;
    }
    // The report came before the end; its lines show first.
    for (const auto& [label, text] : side_.take_lines()) report_.labelled(index_, label, text);
    init_failed_ = fresh_ && side_.init_failed();
    if (init_failed_) init_error_ = side_.init_error();
    constexpr std::string_view kInitLine = "init step failed";
    // When the side reported no init failure, the last log line may still show one: its text from
    // position 20 on must begin with kInitLine. The size check keeps substr from throwing on a
    // shorter line.
    if (fresh_ && !init_failed_ && last_log_.size() > 20 &&
        std::string_view(last_log_).substr(20).starts_with(kInitLine)) {
      report_.labelled(index_, "init", last_log_.substr(20));
      init_failed_ = true;
    }
    side_ended();
    if (fresh_) {
      *why = "the function ended (" + ended_how_ + ") before it was ready" + last_log_suffix();
      return Ready::kFailed;
    }
    ++deaths_;
    report_.line(index_, Label::kDied,
                 "the function ended (" + ended_how_ + ") between invocations" + last_log_suffix() +
                     "; starting it again");
  }
}

// False means that the child ended or the tool is stopping. The new start that the message speaks
// of is left to the next make_ready().
bool Instance::idle_until(const std::function<bool()>& done) {
  Wait w = wait_until(done, Steady::time_point::max());
  if (w == Wait::kEnded) {
    side_ended();
    ++deaths_;
    report_.line(index_, Label::kDied,
                 "the function ended (" + ended_how_ + ") between invocations" + last_log_suffix() +
                     "; starting it again");
  }
  return w == Wait::kDone;
}

Finished Instance::invoke(const Invocation& invocation) {
  invocation_log_.clear();
  Finished finished;
  // The start-up time goes to the first invocation after a start; later ones find it empty until
  // the child is started again.
  finished.init = std::exchange(init_, std::nullopt);
  const Steady::time_point since = Steady::now();
  side_.hand(invocation);
  const Steady::time_point deadline = since + options_.timeout;
  Wait w = wait_until([this] { return side_.outcome().has_value(); }, deadline);
  // A connection that failed under the call most likely means the function has died: give
  // its end a moment to show before calling it an error, even past the deadline.
  if (w == Wait::kDone && side_.outcome()->connection_failed) {
    // The condition is never true, so only the child's end, a stop or the second running out
    // finishes this wait. Unless the child ended, w stays kDone and the outcome is reported as it
    // came.
    if (wait_until([] { return false; }, Steady::now() + std::chrono::seconds(1)) == Wait::kEnded) {
      w = Wait::kEnded;
    }
  }
  if (w == Wait::kDone) {
    // The function wrote before it reported, so its output is in the pipes by now, though the
    // loop may have seen the report first; what it wrote without a line end belongs to this
    // invocation all the same.
    drain();
    flush();
    ended_with(*side_.outcome(), &finished);
    finished.max_memory_mb = peak_memory_mb(child_.pid());
  } else if (w == Wait::kTimedOut) {
    // As the service does: the invocation is over and the function's process with it.
    finished.max_memory_mb = peak_memory_mb(child_.pid());
    // The peak memory had to be read first, because the process and its entry under /proc are gone
    // after this.
    end_child();
    finished.kind = Finished::Kind::kTimeout;
    finished.took = Steady::now() - since;
    finished.detail =
        "no outcome within " + seconds(options_.timeout) + "; the function was stopped";
  } else if (w == Wait::kStopped) {
    // The child is left running here; stop() ends it.
    finished.kind = Finished::Kind::kCutShort;
    finished.took = Steady::now() - since;
    finished.detail = "the tool was stopped during the invocation";
  } else {
    died_during(&finished);
    finished.took = Steady::now() - since;
  }
  finished.output = std::move(invocation_log_);
  // A moved-from string may hold anything, so it is emptied explicitly before more lines are
  // added.
  invocation_log_.clear();
  return finished;
}

void Instance::stop() {
  if (!child_.running()) return;
  Wait w = Wait::kStopped;
  if (!stopping_) {
    // Lets the function get back to waiting for work before it is signalled, for as long as a
    // start may take. When the tool is already stopping this wait is skipped and w stays kStopped.
    w = wait_until([this] { return side_.ready(); }, Steady::now() + options_.start_timeout);
  }
  if (w == Wait::kEnded) {
    side_ended();
    ++deaths_;
    report_.line(
        index_, Label::kDied,
        "the function ended (" + ended_how_ + ") after the last invocation" + last_log_suffix());
    return;
  }
  child_.signal(SIGTERM);
  // A function that ignores SIGTERM is killed after 2000 ms; `how` then differs from the plain
  // case and is added to the line below.
  std::string how = child_.wait(2000);
  drain();
  flush();
  side_ended();
  std::string line = "local_invoke: stopped the function";
  if (options_.concurrency > 1) line += " (instance " + std::to_string(index_) + ")";
  line += " with SIGTERM";
  if (w == Wait::kDone) line += " while it waited for the next invocation";
  // Say how it ended only when it did not simply end by the signal.
  if (how != "killed by SIGTERM") line += " (" + how + ")";
  report_.say(line);
}

}  // namespace local_invoke
