// What a run shows, on standard output: labelled text lines by default, or with --json one
// JSON object per invocation and one for the summary. Instances may report from threads of
// their own; each call writes whole lines under one lock. Lines of the tool's own (a start, a
// stop) are text on standard output, or on standard error under --json, keeping standard
// output to the objects.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_invoke {

using Steady = std::chrono::steady_clock;

enum class Label { kStdout, kLog, kNote, kDied };

// How one invocation ended: lost when the function died under it, cut short when the tool's
// stop ended it.
struct Finished {
  enum class Kind { kResult, kError, kTimeout, kLost, kCutShort };
  Kind kind = Kind::kResult;
  std::string document;    // the result, or the function's error document
  std::string error_type;  // the function's own error type, when it names one
  std::string detail;      // for a timeout, a death or a stop: what the tool saw
  std::string how;         // for a death: "exit status 3", "killed by SIGSEGV"
  Steady::duration took{};
  std::string output;  // the function's lines during the invocation, each with its line feed
  std::optional<Steady::duration> init;  // the start-up time, for a fresh instance's first one
  int max_memory_mb = 0;                 // the function's peak resident size so far, 0 unknown
  bool init_failed = false;              // the function's start failed: this is its init's failure
  bool streamed = false;                 // a result the function streamed
  std::size_t body_at = 0;  // a streamed function URL answer: its body's start in `document`
};

// The first `max` bytes, and "..." when there were more (the lines escape what they show).
std::string preview(std::string_view bytes, std::size_t max);

// An error type is a name; a longer one is the function's mistake, shown cut.
inline constexpr std::size_t kShownType = 256;

const char* outcome_name(Finished::Kind kind);

// `text` parsed when it is JSON, else as a JSON string.
boost::json::value json_or_text(const std::string& text);

class Report {
 public:
  // `labelled`: lines carry the request ID of their instance's invocation (serve mode).
  Report(bool json, bool labelled) : json_(json), labelled_(labelled) {}

  void say(const std::string& line);
  // An invocation begins on `instance`; `title` is its text heading (none when empty).
  void begin(int instance, const std::string& request_id, const std::string& title,
             boost::json::object facts);
  // The function's output or a note, for the invocation under way on `instance`, if any.
  void line(int instance, Label label, const std::string& text);
  void end(int instance, const Finished& finished);
  // A line of the tool's own about the invocation under way on `instance` (text only).
  void labelled(int instance, std::string_view label, const std::string& text);
  // The last line: `text` in text mode, {"summary": facts} under --json.
  void summary(const std::string& text, boost::json::object facts);

 private:
  struct Current {
    std::string request_id;  // empty between invocations
    boost::json::object record;
    std::vector<std::string> out, log, notes;
  };
  void labelled_line(const Current& current, int instance, std::string_view label,
                     const std::string& text);
  void write(FILE* to, const std::string& text);

  const bool json_, labelled_;
  std::mutex mu_;
  std::map<int, Current> current_;
};

}  // namespace local_invoke
