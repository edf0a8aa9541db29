/*
 * Turns command-line options into an Options, one at a time, and then checks them together.
 * apply_run_option picks the branch for a name; the helpers above it parse the values that need
 * more than a number or a copy, and append to events or write into env. Events keep the order in
 * which they were added. Several options write the same env map, so for one variable the last
 * write wins. finish_run_options has to run after the last option, since it overrides env and
 * fills in the default event.
 */
#include "tools/local_invoke/run_options.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/client_context.h"
#include "tools/event_templates/event_templates.h"
#include "tools/local_invoke/option_values.h"

namespace local_invoke {

using function_service::Status;

namespace {

Status read_stdin(std::string* out) {
  out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return Status::error("cannot read the event from standard input");
  return Status();
}

// Reads one event whole, from standard input when the path is "-", which is therefore not tested
// for being a folder. The event is appended only after its read succeeded, so a failure adds
// nothing to the list.
Status add_file(const std::string& path, Options* options) {
  if (path != "-" && is_folder(path)) {
    return Status::error("the event " + path + " is a folder (-d takes a folder of events)");
  }
  Event event;
  event.name = path == "-" ? "standard input" : path;
  Status read = path == "-" ? read_stdin(&event.body) : read_file(path, &event.body);
  if (!read.ok()) return read;
  options->events.push_back(std::move(event));
  return Status();
}

// Takes the regular files directly inside the folder and does not descend into subfolders. A
// folder without one is an error, so that it does not pass for a run with no event named.
Status add_folder(const std::string& path, Options* options) {
  std::error_code ec;
  std::vector<std::string> files;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  if (ec) return Status::error("cannot read the folder " + path + ": " + ec.message());
  if (files.empty()) return Status::error("the folder " + path + " holds no event file");
  // Directory iteration has no set order; sorting makes runs repeatable. The order is that of the
  // path strings, so 10.json comes before 2.json.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (Status s = add_file(file, options); !s.ok()) return s;
  }
  return Status();
}

// The client context travels in an HTTP header or an RPC field as compact JSON; one the
// function's runtime would refuse is the caller's mistake, so it stops the run here.
Status set_client_context(std::string_view text, Options* options) {
  std::string value(text);
  if (value.starts_with("@")) {
    // With a leading "@" the rest is a path, and the file's text replaces the value.
    if (Status s = read_file(value.substr(1), &value); !s.ok()) return s;
  }
  function_service::ClientContext decoded;
  function_service::ClientContextFault fault =
      function_service::decode_client_context(value, decoded);
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(value, ec);
  // Valid JSON is not enough: an array such as [1] parses but is no object. The reason in brackets
  // appears only when the decoder reported a fault.
  if (!fault.ok() || ec || !doc.is_object()) {
    return usage_error("--client-context takes a JSON object" +
                       (fault.ok() ? std::string() : " (" + fault.message + ")"));
  }
  // Serializing the parsed document drops the white space between tokens, line breaks included, so
  // a pretty-printed file fits in a header: { "a": 1 } becomes {"a":1}.
  options->client_context = boost::json::serialize(doc);
  return Status();
}

// arn:aws:lambda:REGION:ACCOUNT:function:NAME, optionally with :QUALIFIER.
Status set_arn(const std::string& arn, Options* options) {
  std::vector<std::string> parts;
  // Splits at every colon and keeps empty parts. For the last part colon is npos, and substr cuts
  // the oversized count at the end of the string.
  for (std::size_t start = 0;;) {
    std::size_t colon = arn.find(':', start);
    parts.push_back(arn.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  auto name_ok = [](const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
  };
  // The count is tested first because the later tests index up to part 7.
  // arn:aws:lambda:eu-west-1:123456789012:function:hello gives seven parts, with the region at 3
  // and the name at 6. An eighth part is the qualifier, and a trailing colon, which leaves it
  // empty, is refused.
  if ((parts.size() != 7 && parts.size() != 8) || parts[0] != "arn" || parts[2] != "lambda" ||
      parts[3].empty() || parts[5] != "function" || !name_ok(parts[6]) ||
      (parts.size() == 8 && parts[7].empty())) {
    return usage_error(
        "--arn takes a function's ARN, arn:aws:lambda:REGION:ACCOUNT:function:NAME, "
        "not " +
        arn);
  }
  // A qualifier stays in function_arn only; function_name is the bare name.
  options->function_arn = arn;
  options->region = parts[3];
  options->function_name = parts[6];
  options->arn_given = true;
  return Status();
}

// Letters, digits and underscores, not starting with a digit. The casts matter: the ctype
// functions are undefined for negative char values, which bytes past 127 can be.
bool valid_variable_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Splits at the first "=", so A=b=c sets A to "b=c" and A= sets it to an empty value. A later
// entry for the same name replaces the earlier one. `where` opens the error message: the option,
// or a file and its line.
Status add_env(std::string_view entry, const std::string& where, Options* options) {
  std::size_t eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  if (eq == std::string_view::npos || !valid_variable_name(name)) {
    return usage_error(where + " takes NAME=VALUE, not " + std::string(entry));
  }
  options->env[std::string(name)] = std::string(entry.substr(eq + 1));
  return Status();
}

Status read_env_file(const std::string& path, Options* options) {
  std::string text;
  if (Status s = read_file(path, &text); !s.ok()) return s;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank and comment lines are counted too, so the number in an error matches what an editor
    // shows.
    ++number;
    // Files with CR LF line ends leave a CR that would otherwise become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // Only leading blanks are dropped. Quotes and trailing blanks stay in the value, and entries
    // set before a bad line remain set.
    Status s = add_env(std::string_view(line).substr(first),
                       path + " line " + std::to_string(number), options);
    if (!s.ok()) return s;
  }
  return Status();
}

// The service's spelling, in capitals, of one of `allowed` (any letter case).
Status set_log_variable(const char* variable, const std::string& value,
                        std::initializer_list<std::string_view> allowed, Options* options) {
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string names;
  for (std::string_view a : allowed) {
    // The entries of `allowed` have to be in lower case, as the value is lowered before the
    // comparison: "Json" matches "json" and is stored as "JSON". `names` collects the entries
    // passed over, so after a full loop it lists them all for the error.
    if (lower == a) {
      std::string upper = lower;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      options->env[variable] = upper;
      return Status();
    }
    names += names.empty() ? "" : ", ";
    names += a;
  }
  const char* option =
      std::string_view(variable) == "AWS_LAMBDA_LOG_FORMAT" ? "--log-format" : "--log-level";
  return usage_error(std::string(option) + " takes one of " + names + ", not " + value);
}

}  // namespace

// Branches that return a helper's status end there; the others fall through to the final success.
// A name that matches no branch also ends in success and changes nothing, so the caller has to
// know that it is a run option.
Status apply_run_option(std::string_view name, const std::string& value, Options* options) {
  if (name == "--rpc") {
    options->rpc = true;
  } else if (name == "--json") {
    options->json = true;
  } else if (name == "--event") {
    return add_file(value, options);
  } else if (name == "--events") {
    return add_folder(value, options);
  } else if (name == "--payload") {
    options->events.push_back({"--payload", value});
  } else if (name == "--event-template") {
    const function_service::tools::EventTemplate* t =
        function_service::tools::find_event_template(value);
    if (t == nullptr) {
      return usage_error("no event template is called " + value +
                         "; --list-event-templates names them");
    }
    options->events.push_back({"template " + std::string(t->name), std::string(t->json)});
    options->template_named = true;
  } else if (name == "--list-event-templates") {
    options->list_event_templates = true;
  } else if (name == "--repeat") {
    if (!parse_int(value, 1, 1000000, &options->repeat)) {
      return usage_error("--repeat takes a whole number from 1, not " + value);
    }
  } else if (name == "--timeout") {
    if (!parse_seconds(value, &options->timeout)) {
      return usage_error("--timeout takes a positive number of seconds, not " + value);
    }
  } else if (name == "--start-timeout") {
    if (!parse_seconds(value, &options->start_timeout)) {
      return usage_error("--start-timeout takes a positive number of seconds, not " + value);
    }
  } else if (name == "--wrapper") {
    if (value.empty()) return usage_error("--wrapper takes a program");
    options->wrapper = value;
  } else if (name == "--arn") {
    return set_arn(value, options);
  } else if (name == "--memory") {
    if (!parse_int(value, 128, 10240, &options->memory_mb)) {
      return usage_error("--memory takes megabytes from 128 to 10240, not " + value);
    }
    options->memory_given = true;
  } else if (name == "--env") {
    return add_env(value, "--env", options);
  } else if (name == "--env-file") {
    return read_env_file(value, options);
  } else if (name == "--log-format") {
    return set_log_variable("AWS_LAMBDA_LOG_FORMAT", value, {"json", "text"}, options);
  } else if (name == "--log-level") {
    return set_log_variable("AWS_LAMBDA_LOG_LEVEL", value,
                            {"trace", "debug", "info", "warn", "error", "fatal"}, options);
  } else if (name == "--trace-id") {
    options->trace_id = value;
  } else if (name == "--client-context") {
    return set_client_context(value, options);
  } else if (name == "--cognito-identity-id") {
    options->cognito_identity_id = value;
  } else if (name == "--cognito-identity-pool-id") {
    options->cognito_identity_pool_id = value;
  } else if (name == "--max-concurrency") {
    if (!parse_int(value, 1, 256, &options->max_concurrency)) {
      return usage_error("--max-concurrency takes a whole number from 1 to 256, not " + value);
    }
  }
  return Status();
}

bool is_event_option(std::string_view name) {
  return name == "--event" || name == "--events" || name == "--repeat" || name == "--payload" ||
         name == "--event-template";
}

Status finish_run_options(Options* options) {
  // A limit of 1 is accepted with --rpc and still sets the variable below.
  if (options->max_concurrency > 1 && options->rpc) {
    return usage_error("--max-concurrency goes with the Runtime API, not --rpc");
  }
  // The option beats an --env of the same variable.
  if (options->max_concurrency > 0) {
    options->env["AWS_LAMBDA_MAX_CONCURRENCY"] = std::to_string(options->max_concurrency);
  }
  // Listing templates needs neither an executable nor an event, so it returns before both are
  // looked at.
  if (options->list_event_templates) return Status();
  if (options->executable.empty()) {
    // What --event-template names is printed instead of sent.
    if (options->template_named && options->events.size() == 1) return Status();
    return usage_error("no executable given");
  }
  if (options->events.empty()) options->events.push_back({"sample event", kSampleEvent});
  return Status();
}

}  // namespace local_invoke
