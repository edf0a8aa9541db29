/*
 * Sorts the function's log lines into structured ones, JSON objects with a text level and message,
 * and all others. Both public functions ask structured() first and hand a line that fails its test
 * back unchanged, as text.
 */
#include "tools/local_invoke/log_lines.h"

#include <boost/json/parse.hpp>

namespace local_invoke {
namespace {

// The object of a line that is one, with text members "level" and "message".
bool structured(std::string_view line, boost::json::object* out) {
  // Spares ordinary text a parse. An object lacking either member is treated as text too, so the
  // at() calls in readable_log_line cannot throw.
  if (line.empty() || line.front() != '{') return false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::object& o = v.as_object();
  const boost::json::value* level = o.if_contains("level");
  const boost::json::value* message = o.if_contains("message");
  if (level == nullptr || !level->is_string() || message == nullptr || !message->is_string()) {
    return false;
  }
  *out = o;
  return true;
}

}  // namespace

std::string readable_log_line(std::string_view line) {
  boost::json::object o;
  if (!structured(line, &o)) return std::string(line);
  std::string out(o.at("level").as_string());
  // Pads short levels to five characters so that what follows lines up: "WARN" gains one space,
  // while longer names are not cut.
  out.resize(std::max<std::size_t>(out.size(), 5), ' ');
  if (const boost::json::value* id = o.if_contains("requestId"); id && id->is_string()) {
    out += ' ';
    out += id->as_string();
  }
  out += ' ';
  out += o.at("message").as_string();
  if (const boost::json::value* type = o.if_contains("errorType"); type && type->is_string()) {
    out += " (";
    out += type->as_string();
    out += ')';
  }
  return out;
}

boost::json::value log_line_value(std::string_view line) {
  boost::json::object o;
  if (structured(line, &o)) return o;
  return boost::json::string(line);
}

}  // namespace local_invoke
