/*
 * Writes what happens during invocations either as labelled text lines at once or as one JSON
 * object per invocation. In JSON mode begin() stores the facts of an instance's invocation, line()
 * gathers its output in memory, and end() completes the record, prints it and empties the entry;
 * summary() then picks up output that no record took. The per-instance entries in current_ and the
 * output streams are shared between threads, so the public methods of Report take mu_ for their
 * whole body, and the helpers write() and labelled_line() rely on their caller holding it.
 */
#include "tools/local_invoke/report.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>

#include "base/base64.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "tools/local_invoke/duration_text.h"
#include "tools/local_invoke/log_lines.h"

namespace local_invoke {

namespace {

constexpr std::size_t kLabelWidth = 7;  // "timeout", the longest
// A least width, not a limit: a shorter id or "instance N" is padded to it so the labels line up,
// and a longer id is printed whole.
constexpr std::size_t kRequestIdWidth = 36;

boost::json::array strings(const std::vector<std::string>& lines) {
  boost::json::array out;
  for (const std::string& line : lines) out.emplace_back(line);
  return out;
}

// Unlike strings(), lets log_line_value() choose the JSON value of each line, so an element need
// not be a string.
boost::json::array log_values(const std::vector<std::string>& lines) {
  boost::json::array out;
  for (const std::string& l : lines) out.emplace_back(log_line_value(l));
  return out;
}

// A document of megabytes is for --json, not for a terminal: a result or an error document
// shows its first bytes.
constexpr std::size_t kShownDocument = 4096;

// Only for text output; end() puts the whole document in a JSON record.
std::string shown_document(std::string_view document) {
  return preview(document, kShownDocument);
}

// Boost.JSON writes a double in exponent form (2.66326E-1); a duration is written as plain
// decimal milliseconds instead, the clock's microseconds kept. `object` is serialized JSON.
std::string with_millis(std::string object, std::string_view key, Steady::duration d) {
  char number[32];
  std::snprintf(number, sizeof number, "%.3f",
                std::chrono::duration<double, std::milli>(d).count());
  // The new member is spliced in as text, so `object` must end in its closing brace and `key` must
  // need no escaping. With 12.5 ms, {"a":1} becomes {"a":1,"durationMs":12.500}; an empty {} is
  // down to one character here and gets no comma.
  object.pop_back();  // its closing brace
  if (object.size() > 1) object += ',';
  object += '"';
  object += key;
  object += "\":";
  object += number;
  object += '}';
  return object;
}

}  // namespace

// Never fails: text that does not parse as a whole, empty text included, comes back as a JSON
// string. The text 12 gives a number, the text abc the string "abc".
boost::json::value json_or_text(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return boost::json::string(text);
  return doc;
}

// `max` counts bytes, not characters, so the cut may fall inside a multibyte one. The dots come on
// top: with max 4, "abcdef" gives "abcd...".
std::string preview(std::string_view bytes, std::size_t max) {
  if (bytes.size() <= max) return std::string(bytes);
  return std::string(bytes.substr(0, max)) + "...";
}

// These words are the "outcome" values in the JSON records, so changing one changes the output
// format. Two differ from their enumerators: kLost is "died" and kCutShort is "stopped".
const char* outcome_name(Finished::Kind kind) {
  switch (kind) {
    case Finished::Kind::kResult:
      return "result";
    case Finished::Kind::kError:
      return "error";
    case Finished::Kind::kTimeout:
      return "timeout";
    case Finished::Kind::kLost:
      return "died";
    case Finished::Kind::kCutShort:
      return "stopped";
  }
  return "";
}

// Flushes each time, so a line reaches a pipe or a file without waiting for the buffer to fill.
// The caller holds mu_, which keeps lines from different threads whole.
void Report::write(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// In JSON mode the tool's own messages go to standard error, leaving standard output to the JSON
// objects.
void Report::say(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  write(json_ ? stderr : stdout, function_service::printable(line, false) + "\n");
}

void Report::labelled_line(const Current& current, int instance, std::string_view label,
                           const std::string& text) {
  std::string out;
  if (labelled_) {
    // The request id is empty outside an invocation; such a line is marked with the instance's
    // number instead.
    out = current.request_id.empty() ? "instance " + std::to_string(instance) : current.request_id;
    out.resize(std::max(out.size(), kRequestIdWidth), ' ');
    out += ' ';
  } else {
    out = "  ";
  }
  out += label;
  // Pads the label to kLabelWidth: "died" gets three spaces. The min keeps the unsigned
  // subtraction from wrapping on a label longer than that, which gets none.
  out.resize(out.size() + kLabelWidth - std::min(kLabelWidth, label.size()), ' ');
  out += " | ";
  // Text from a request or a function never reaches the terminal raw; the function's own
  // lines keep their tabs.
  out += function_service::printable(text, label == "stdout" || label == "log");
  out += '\n';
  write(stdout, out);
}

void Report::begin(int instance, const std::string& request_id, const std::string& title,
                   boost::json::object facts) {
  std::lock_guard<std::mutex> lock(mu_);
  // Output already gathered for the instance is kept, not cleared: it came since its last
  // invocation and belongs in this record.
  Current& current = current_[instance];
  current.request_id = request_id;
  if (json_) {
    current.record = std::move(facts);
    return;
  }
  if (!title.empty()) write(stdout, function_service::printable(title, false) + "\n");
}

void Report::line(int instance, Label label, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  Current& current = current_[instance];
  // Labels other than kStdout and kLog, kDied among them, share the notes. Log lines are stored as
  // they came and converted in end().
  if (json_) {
    // Output between invocations goes with the instance's next one.
    (label == Label::kStdout ? current.out
     : label == Label::kLog  ? current.log
                             : current.notes)
        .push_back(text);
    return;
  }
  labelled_line(current, instance,
                label == Label::kStdout ? "stdout"
                : label == Label::kLog  ? "log"
                : label == Label::kDied ? "died"
                                        : "note",
                label == Label::kLog ? readable_log_line(text) : text);
}

void Report::labelled(int instance, std::string_view label, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // These lines are for text output alone; in JSON mode they are dropped and appear in no record.
  if (!json_) labelled_line(current_[instance], instance, label, text);
}

void Report::end(int instance, const Finished& finished) {
  std::lock_guard<std::mutex> lock(mu_);
  Current& current = current_[instance];
  if (json_) {
    boost::json::object& record = current.record;
    record["outcome"] = outcome_name(finished.kind);
    if (finished.kind == Finished::Kind::kResult || finished.kind == Finished::Kind::kError) {
      const char* key = finished.kind == Finished::Kind::kResult ? "result" : "error";
      boost::system::error_code ec;
      boost::json::value doc = boost::json::parse(finished.document, ec);
      // Bytes that are not JSON: as a string when they can be one, else in base64.
      if (!ec) {
        record[key] = std::move(doc);
      } else if (function_service::valid_utf8(finished.document)) {
        // The plain key stays present as null, and the suffixed key carries the content: a result
        // of the bytes hello gives "result":null and "resultText":"hello".
        record[key] = nullptr;
        record[std::string(key) + "Text"] = finished.document;
      } else {
        std::string encoded;
        function_service::base64_encode(finished.document, encoded);
        record[key] = nullptr;
        record[std::string(key) + "Base64"] = encoded;
      }
      if (!finished.error_type.empty()) record["errorType"] = finished.error_type;
    } else {
      record["detail"] = finished.detail;
    }
    // "stdout" and "log" are present even when empty, while "notes" appears only when there are
    // some.
    record["stdout"] = strings(current.out);
    record["log"] = log_values(current.log);
    if (!current.notes.empty()) record["notes"] = strings(current.notes);
    std::string text = boost::json::serialize(record);
    if (finished.kind == Finished::Kind::kResult || finished.kind == Finished::Kind::kError) {
      // Has to follow serialize(), since the number's form is fixed only in the finished text.
      text = with_millis(std::move(text), "durationMs", finished.took);
    }
    write(stdout, text + "\n");
    // Drops the facts and the gathered output together, so neither the next record nor the summary
    // repeats them.
    current = Current();
    return;
  }
  switch (finished.kind) {
    // body_at is clamped to the document's size because substr throws when it starts past the end;
    // the result line is then empty.
    case Finished::Kind::kResult: {
      // A streamed function URL answer's head went on a line of its own.
      labelled_line(
          current, instance, "result",
          shown_document(std::string_view(finished.document)
                             .substr(std::min(finished.body_at, finished.document.size()))));
      break;
    }
    case Finished::Kind::kError:
      labelled_line(current, instance, "error", shown_document(finished.document));
      if (!finished.error_type.empty()) {
        labelled_line(current, instance, "type", preview(finished.error_type, kShownType));
      }
      break;
    case Finished::Kind::kTimeout:
      labelled_line(current, instance, "timeout", finished.detail);
      break;
    case Finished::Kind::kLost:
      labelled_line(current, instance, "died", finished.detail);
      break;
    case Finished::Kind::kCutShort:
      labelled_line(current, instance, "stopped", finished.detail);
      break;
  }
  // The other outcomes report no duration, here as in the JSON record.
  if (finished.kind == Finished::Kind::kResult || finished.kind == Finished::Kind::kError) {
    labelled_line(current, instance, "took", millis(finished.took));
  }
  // Lines that come before the next begin() are no longer put under the finished request.
  current.request_id.clear();
}

void Report::summary(const std::string& text, boost::json::object facts) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!json_) {
    write(stdout, function_service::printable(text, false) + "\n");
    return;
  }
  // Output that came after the last invocation.
  boost::json::array out, log, notes;
  // Merges the leftovers of all instances into shared lists, without saying which instance a line
  // came from.
  for (auto& [instance, current] : current_) {
    for (const std::string& l : current.out) out.emplace_back(l);
    for (const std::string& l : current.log) log.emplace_back(log_line_value(l));
    for (const std::string& l : current.notes) notes.emplace_back(l);
  }
  if (!out.empty()) facts["stdout"] = std::move(out);
  if (!log.empty()) facts["log"] = std::move(log);
  if (!notes.empty()) facts["notes"] = std::move(notes);
  facts["text"] = text;
  // The outer "summary" key lets a reader of the stream tell this object from the invocation
  // records.
  write(stdout, boost::json::serialize(boost::json::object{{"summary", std::move(facts)}}) + "\n");
}

}  // namespace local_invoke
