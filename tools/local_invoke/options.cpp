/*
 * Turns the command line into a filled Options and gathers the events it names, stopping at the
 * first mistake with a Status that describes it. parse_options looks each option up in
 * kOptionForms to learn whether it takes a value, then apply checks and stores that value, reading
 * event, environment and client context files on the spot. Rules that span several options wait
 * until all arguments are read, since options may come in any order. print_event_templates relies
 * on the state parse_options leaves when it accepts a run without an executable.
 */
#include "tools/local_invoke/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "core/client_context.h"
#include "tools/event_templates/event_templates.h"

namespace local_invoke {

using function_service::Status;

// The defaults and ranges quoted here are plain text, separate from the initialisers in Options
// and the bounds in apply, so a change there has to be made here as well. The sample event is
// spelled out again because an array such as kSampleEvent cannot be joined to a literal.
const char kUsage[] =
    "usage: local_invoke [options] EXECUTABLE\n"
    "       local_invoke --serve [ADDR:]PORT [options] EXECUTABLE\n"
    "Starts EXECUTABLE as a function and hands it invocations, as AWS Lambda would: the events\n"
    "named, or with --serve every request to the Invoke API on ADDR:PORT (default 127.0.0.1).\n"
    "  --rpc                          play the legacy RPC side (_LAMBDA_SERVER_PORT) instead of\n"
    "                                 the Runtime API (AWS_LAMBDA_RUNTIME_API)\n"
    "  -e, --event FILE               an event file, '-' for standard input; may be repeated\n"
    "                                 (default: the sample event " /* kSampleEvent */
    "{\"greeting\":\"hello\",\n"
    "                                 \"from\":\"local_invoke\"})\n"
    "  -d, --events DIR               every file in DIR, in name order\n"
    "      --payload JSON             an event given inline; may be repeated\n"
    "      --event-template NAME      the sample event of a source (sqs, http-api, ...); without\n"
    "                                 EXECUTABLE it is printed\n"
    "      --list-event-templates     the sample events' names\n"
    "  -n, --repeat N                 hand each event N times (default 1)\n"
    "  -t, --timeout SECONDS          each invocation's deadline (default 3)\n"
    "      --start-timeout SECONDS    how long the function may take to poll or to open its\n"
    "                                 port (default 10)\n"
    "      --wrapper PROGRAM          start the function as PROGRAM EXECUTABLE, PROGRAM found\n"
    "                                 on PATH (--wrapper qemu-aarch64-static for arm64)\n"
    "      --arn ARN                  the function's ARN; its name, region, log group and log\n"
    "                                 stream follow (default\n"
    "                                 arn:aws:lambda:us-east-1:000000000000:function:function)\n"
    "      --memory MB                the memory size it is told, 128 to 10240 (default 128)\n"
    "      --env NAME=VALUE           set a variable in its environment; may be repeated\n"
    "      --env-file FILE            NAME=VALUE lines ('#' starts a comment line)\n"
    "      --max-concurrency N        AWS_LAMBDA_MAX_CONCURRENCY: one process takes up to N\n"
    "                                 invocations at once, 1 to 256 (default 1)\n"
    "      --log-format json|text     AWS_LAMBDA_LOG_FORMAT: JSON lines are shown as level,\n"
    "                                 request ID and message (objects under --json)\n"
    "      --log-level LEVEL          AWS_LAMBDA_LOG_LEVEL: trace, debug, info, warn, error or\n"
    "                                 fatal\n"
    "      --trace-id ID              the trace header (default: a fresh one per invocation)\n"
    "      --client-context JSON      the caller's client context, a JSON object (@FILE reads\n"
    "                                 it from FILE)\n"
    "      --cognito-identity-id ID   the caller's Cognito identity\n"
    "      --cognito-identity-pool-id ID\n"
    "      --json                     one JSON object per invocation and one for the summary,\n"
    "                                 instead of labelled text\n"
    "  --serve [ADDR:]PORT            serve the Invoke API over HTTP on ADDR:PORT, keeping the\n"
    "                                 function warm, until SIGINT, SIGTERM or SIGHUP\n"
    "      --concurrency N            warm instances of the function (default 1)\n"
    "      --queue N                  requests that may wait for an instance (default 100)\n"
    "      --allow-remote             let --serve listen on an address other than loopback\n"
    "                                 and answer requests that name it\n"
    "      --header-timeout SECONDS   time for a request's head to arrive (default 20)\n"
    "      --idle-timeout SECONDS     an idle kept-alive connection, or one that makes no\n"
    "                                 progress, is closed after this long (default 60)\n"
    "      --max-connections N        open connections, past which the oldest idle ones are\n"
    "                                 closed (default 4096, fewer under a lower\n"
    "                                 descriptor limit)\n"
    "      --watch PATH --build CMD   a change to a source under PATH (a file or folder; may\n"
    "                                 be repeated) runs CMD with sh -c. Either way a replaced\n"
    "                                 EXECUTABLE serves the next invocations once it starts\n"
    "Options take their value as '--opt VALUE' or '--opt=VALUE'. The function gets the\n"
    "service's variables (AWS_LAMBDA_FUNCTION_NAME, AWS_REGION, LAMBDA_TASK_ROOT: the\n"
    "executable's folder, TZ=:UTC, ...) unless the tool's environment or --env sets them.\n"
    "Exit status: 0 when every invocation gave a result, 1 when one failed, timed out or the\n"
    "function died, 2 for bad input.\n";

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be local to this file.
const char kSampleEvent[] = "{\"greeting\":\"hello\",\"from\":\"local_invoke\"}";

namespace {

// A mistake in the command line itself, as opposed to an event that cannot be read.
Status usage_error(const std::string& message) {
  return Status::error(message + " (see --help)");
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// gives false, which leaves the error to whoever opens it next.
bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes to out only on success. Binary mode keeps the bytes as they are, line endings included.
Status read_file(const std::string& path, std::string* out) {
  // On Linux a folder can be opened for reading and fails only at the first read, so it is turned
  // away beforehand.
  if (is_folder(path)) return Status::error("cannot read " + path + ": it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream bytes;
  // For an empty file this sets the fail bit of bytes, not of in, so the result is an empty string
  // and no error.
  bytes << in.rdbuf();
  if (in.bad()) return Status::error("cannot read " + path + ": " + std::strerror(errno));
  *out = std::move(bytes).str();
  return Status();
}

Status read_stdin(std::string* out) {
  out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return Status::error("cannot read the event from standard input");
  return Status();
}

// The event is appended only once its body has been read, so a failure leaves the list as it was.
// The body is not checked to be JSON.
Status add_file(const std::string& path, Options* options) {
  // Tested ahead of read_file's own folder check so that the message can point to -d.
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

// Takes the folder's own regular files and does not go into subfolders. A folder without any is an
// error; otherwise the list could stay empty and parse_options would put the sample event in it.
Status add_folder(const std::string& path, Options* options) {
  std::error_code ec;
  std::vector<std::string> files;
  // Given ec, the constructor and increment report failure there instead of throwing, and the test
  // after the loop picks it up.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  if (ec) return Status::error("cannot read the folder " + path + ": " + ec.message());
  if (files.empty()) return Status::error("the folder " + path + " holds no event file");
  // Directory entries come in no set order, so sorting makes runs repeatable. The order is by
  // byte: 10.json comes before 2.json.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (Status s = add_file(file, options); !s.ok()) return s;
  }
  return Status();
}

// Fractions are allowed: 2.5 becomes 2500 ms. A positive value too small to count is raised to 1
// ms, as 0.0001 rounds to 0 first. A refused value leaves out as it was.
bool parse_seconds(std::string_view text, std::chrono::milliseconds* out) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(copy.c_str(), &end);
  // errno is how strtod reports a value out of range, hence the reset above. It also reads inf and
  // nan, which isfinite turns away. The upper bound of 365 days keeps the product with 1000 well
  // within long long.
  if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400.0 * 365) {
    return false;
  }
  *out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  return true;
}

// Takes a decimal number from low to high, both included, and writes out only then. The callers'
// bounds all fit an int, so the narrowing cast loses nothing.
bool parse_int(const std::string& text, long low, long high, int* out) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  // The test of *end catches trailing text, as in 12x. An empty string needs its own test, because
  // strtol then stops at the terminator just as it does after a good number.
  if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = static_cast<int>(n);
  return true;
}

// The client context travels in an HTTP header or an RPC field as compact JSON; one the
// function's runtime would refuse is the caller's mistake, so it stops the run here.
Status set_client_context(std::string_view text, Options* options) {
  std::string value(text);
  if (value.starts_with("@")) {
    // substr makes a separate copy of the path, so value can serve as the destination too.
    if (Status s = read_file(value.substr(1), &value); !s.ok()) return s;
  }
  function_service::ClientContext decoded;
  // The text is read twice: this call finds what a runtime would refuse, and the parse below
  // yields the document to store. Both run before the test, so either failure gives the same
  // message, with the decoder's reason when there is one.
  function_service::ClientContextFault fault =
      function_service::decode_client_context(value, decoded);
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(value, ec);
  if (!fault.ok() || ec || !doc.is_object()) {
    return usage_error("--client-context takes a JSON object" +
                       (fault.ok() ? std::string() : " (" + fault.message + ")"));
  }
  // Writing the parsed document out again drops line breaks and indentation, which a file may hold
  // but a header value cannot carry.
  options->client_context = boost::json::serialize(doc);
  return Status();
}

// arn:aws:lambda:REGION:ACCOUNT:function:NAME, optionally with :QUALIFIER.
Status set_arn(const std::string& arn, Options* options) {
  std::vector<std::string> parts;
  // Empty parts are kept, so each field has a fixed position: the default ARN gives 7 parts, with
  // the region at index 3 and the name at 6. A qualifier makes an eighth.
  for (std::size_t start = 0;;) {
    std::size_t colon = arn.find(':', start);
    // For the last part colon is npos, and npos - start still covers all that is left, so substr
    // takes the rest.
    parts.push_back(arn.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  auto name_ok = [](const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
  };
  // The partition and account, at 1 and 4, are not examined. A trailing colon makes an empty
  // eighth part and is refused.
  if ((parts.size() != 7 && parts.size() != 8) || parts[0] != "arn" || parts[2] != "lambda" ||
      parts[3].empty() || parts[5] != "function" || !name_ok(parts[6]) ||
      (parts.size() == 8 && parts[7].empty())) {
    return usage_error(
        "--arn takes a function's ARN, arn:aws:lambda:REGION:ACCOUNT:function:NAME, "
        "not " +
        arn);
  }
  // Nothing is stored before the checks pass, so the ARN, region and name agree. The ARN keeps its
  // qualifier; the name does not include it.
  options->function_arn = arn;
  options->region = parts[3];
  options->function_name = parts[6];
  options->arn_given = true;
  return Status();
}

bool valid_variable_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The text in where tells the user which source held the bad entry: --env, or a file and its line
// number.
Status add_env(std::string_view entry, const std::string& where, Options* options) {
  std::size_t eq = entry.find('=');
  // The first = divides, so A=B=C sets A to B=C, and A= sets an empty value. Without one, name is
  // the whole entry and the next test returns before eq + 1 is used.
  std::string_view name = entry.substr(0, eq);
  if (eq == std::string_view::npos || !valid_variable_name(name)) {
    return usage_error(where + " takes NAME=VALUE, not " + std::string(entry));
  }
  options->env[std::string(name)] = std::string(entry.substr(eq + 1));
  return Status();
}

// Values are literal: quotes and trailing blanks stay in them. Entries above a bad line are
// already in options->env when the error returns.
Status read_env_file(const std::string& path, Options* options) {
  std::string text;
  if (Status s = read_file(path, &text); !s.ok()) return s;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // getline removes the newline but leaves the carriage return of a CRLF file, which would
    // become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Leading blanks are skipped before a comment or a name. Blank lines and comments still count
    // in number, so errors give the line an editor shows.
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    Status s = add_env(std::string_view(line).substr(first),
                       path + " line " + std::to_string(number), options);
    if (!s.ok()) return s;
  }
  return Status();
}

// [ADDR:]PORT; a bare port is on loopback.
Status set_serve(const std::string& value, Options* options) {
  ServeAddress at;
  std::string port = value;
  // The last colon divides, because an IPv6 host has colons of its own: [::1]:8080 gives ::1 and
  // 8080. Without a colon the host keeps ServeAddress's default.
  if (std::size_t colon = value.rfind(':'); colon != std::string::npos) {
    at.host = value.substr(0, colon);
    port = value.substr(colon + 1);
    // is_loopback compares with a bare ::1, so the brackets have to come off here.
    if (at.host.size() > 2 && at.host.front() == '[' && at.host.back() == ']') {
      at.host = at.host.substr(1, at.host.size() - 2);
    }
  }
  // An empty host, as in :8080, is refused and not read as every address. Port 0 is accepted.
  if (at.host.empty() || !parse_int(port, 0, 65535, &at.port)) {
    return usage_error("--serve takes [ADDR:]PORT, not " + value);
  }
  options->serve = at;
  return Status();
}

// parse_options needs this to know whether the next argument is a value or stands for itself.
enum class Kind { kFlag, kValue };

// short_name is empty when there is no short form; long_name is the key that apply and
// parse_options compare with.
struct OptionForm {
  std::string_view short_name, long_name;
  Kind kind;
};

// The service's spelling, in capitals, of one of `allowed` (any letter case).
Status set_log_variable(const char* variable, const std::string& value,
                        std::initializer_list<std::string_view> allowed, Options* options) {
  // Only the input is lowered, so the words in allowed must be lower case already: Json becomes
  // json, matches, and is stored as JSON.
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string names;
  for (std::string_view a : allowed) {
    if (lower == a) {
      std::string upper = lower;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // This is the map --env fills, so the later of the two on the command line wins.
      options->env[variable] = upper;
      return Status();
    }
    // Collects the words passed over; when none matches, the message lists them all, as in "json,
    // text".
    names += names.empty() ? "" : ", ";
    names += a;
  }
  // string_view compares the characters, where == on two char pointers would compare addresses.
  const char* option =
      std::string_view(variable) == "AWS_LAMBDA_LOG_FORMAT" ? "--log-format" : "--log-level";
  return usage_error(std::string(option) + " takes one of " + names + ", not " + value);
}

// A name listed here also needs a branch in apply, which returns success for a name it does not
// know, so the option would be silently ignored. Options about events or serving belong in the
// lists in parse_options that set event_given and serve_only_given too.
constexpr OptionForm kOptionForms[] = {
    {"-h", "--help", Kind::kFlag},
    {"", "--rpc", Kind::kFlag},
    {"", "--json", Kind::kFlag},
    {"", "--allow-remote", Kind::kFlag},
    {"-e", "--event", Kind::kValue},
    {"-d", "--events", Kind::kValue},
    {"", "--payload", Kind::kValue},
    {"", "--event-template", Kind::kValue},
    {"", "--list-event-templates", Kind::kFlag},
    {"-n", "--repeat", Kind::kValue},
    {"-t", "--timeout", Kind::kValue},
    {"", "--start-timeout", Kind::kValue},
    {"", "--wrapper", Kind::kValue},
    {"", "--arn", Kind::kValue},
    {"", "--memory", Kind::kValue},
    {"", "--env", Kind::kValue},
    {"", "--env-file", Kind::kValue},
    {"", "--log-format", Kind::kValue},
    {"", "--log-level", Kind::kValue},
    {"", "--trace-id", Kind::kValue},
    {"", "--client-context", Kind::kValue},
    {"", "--cognito-identity-id", Kind::kValue},
    {"", "--cognito-identity-pool-id", Kind::kValue},
    {"", "--serve", Kind::kValue},
    {"", "--concurrency", Kind::kValue},
    {"", "--max-concurrency", Kind::kValue},
    {"", "--queue", Kind::kValue},
    {"", "--header-timeout", Kind::kValue},
    {"", "--idle-timeout", Kind::kValue},
    {"", "--max-connections", Kind::kValue},
    {"", "--watch", Kind::kValue},
    {"", "--build", Kind::kValue},
};

// name is the long form whichever one was typed, and value is empty for a flag. Cases judge their
// own value; what depends on other options is left to parse_options. Repeats add to events or
// watch, while for a single setting the last one wins.
Status apply(std::string_view name, const std::string& value, Options* options) {
  if (name == "--help") {
    options->help = true;
  } else if (name == "--rpc") {
    options->rpc = true;
  } else if (name == "--json") {
    options->json = true;
  } else if (name == "--allow-remote") {
    options->allow_remote = true;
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
    // Queued like any other event, so it can be mixed with files and payloads. The flag set next
    // is what lets parse_options do without an executable.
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
    // A given 128 cannot be told from the default by its value, so a flag records it.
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
  } else if (name == "--serve") {
    return set_serve(value, options);
  } else if (name == "--concurrency") {
    if (!parse_int(value, 1, 1000, &options->concurrency)) {
      return usage_error("--concurrency takes a whole number from 1 to 1000, not " + value);
    }
  } else if (name == "--max-concurrency") {
    if (!parse_int(value, 1, 256, &options->max_concurrency)) {
      return usage_error("--max-concurrency takes a whole number from 1 to 256, not " + value);
    }
  } else if (name == "--watch") {
    // A misspelt path stops the run here, while a missing --build can only be noticed after the
    // last argument.
    struct stat st;
    if (stat(value.c_str(), &st) != 0) {
      return usage_error("--watch: cannot read " + value + ": " + std::strerror(errno));
    }
    options->watch.push_back(value);
  } else if (name == "--build") {
    if (value.empty()) return usage_error("--build takes a command");
    options->build = value;
  } else if (name == "--queue") {
    if (!parse_int(value, 0, 100000, &options->queue)) {
      return usage_error("--queue takes a whole number from 0 to 100000, not " + value);
    }
  } else if (name == "--header-timeout" || name == "--idle-timeout") {
    auto* to = name == "--header-timeout" ? &options->header_timeout : &options->idle_timeout;
    if (!parse_seconds(value, to)) {
      return usage_error(std::string(name) + " takes a positive number of seconds, not " + value);
    }
  } else if (name == "--max-connections") {
    // Zero is refused, so max_connections is 0 only when the option was not given.
    if (!parse_int(value, 1, 1000000, &options->max_connections)) {
      return usage_error("--max-connections takes a whole number from 1 to 1000000, not " + value);
    }
  }
  return Status();
}

// Judges the host by its text, without a lookup, so an alias such as localhost6 needs
// --allow-remote.
bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

// Expects argc of at least 1 and a fresh Options, since an executable already set would count as a
// second one. After an error, options keeps whatever was stored up to then.
Status parse_options(int argc, char** argv, Options* options) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Values alone cannot show that an option was given: --repeat 1 and --queue 100 equal the
  // defaults.
  bool event_given = false, serve_only_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-")) {
      // A second bare word is a mistake, not an argument to pass on to the executable.
      if (!options->executable.empty()) {
        return usage_error("more than one executable given: " + options->executable + " and " +
                           std::string(arg));
      }
      options->executable = std::string(arg);
      continue;
    }
    // --opt=value is --opt value.
    std::optional<std::string> inline_value;
    // The first = divides, so --env=A=B yields --env and A=B. Short options are not divided: -n=3
    // is looked up whole and comes out as unknown.
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    const OptionForm* form = nullptr;
    for (const OptionForm& s : kOptionForms) {
      if (arg == s.long_name || (!s.short_name.empty() && arg == s.short_name)) form = &s;
    }
    if (form == nullptr) return usage_error("unknown option " + std::string(arg));
    std::string value;
    if (form->kind == Kind::kFlag) {
      // The optional tells --json= from --json: an empty value is still a value, and a flag
      // refuses it.
      if (inline_value) return usage_error("option " + std::string(arg) + " takes no value");
    } else if (inline_value) {
      value = std::move(*inline_value);
    } else {
      if (i + 1 == args.size()) {
        return usage_error("option " + std::string(arg) + " needs a value");
      }
      // The next argument is taken whatever it looks like, which lets -e - through. Advancing i
      // keeps the loop from reading it again as an option.
      value = std::string(args[++i]);
    }
    const std::string_view name = form->long_name;
    if (name == "--event" || name == "--events" || name == "--repeat" || name == "--payload" ||
        name == "--event-template") {
      event_given = true;
    }
    if (name == "--concurrency" || name == "--queue" || name == "--allow-remote" ||
        name == "--header-timeout" || name == "--idle-timeout" || name == "--max-connections") {
      serve_only_given = true;
    }
    if (Status s = apply(name, value, options); !s.ok()) return s;
    // Leaving here skips the checks below, so --help needs no executable. A mistake earlier on the
    // line is still reported first.
    if (options->help) return Status();
  }
  if (options->serve) {
    if (event_given) return usage_error("--serve takes its events from requests, not -e, -d or -n");
    // Checked here and not in set_serve, because --allow-remote may follow --serve.
    if (!options->allow_remote && !is_loopback(options->serve->host)) {
      return usage_error("--serve listens on loopback only; " + options->serve->host +
                         " is not (--allow-remote to allow it)");
    }
    // The two differ in emptiness when just one was given; both or neither pass.
    if (options->watch.empty() != options->build.empty()) {
      return usage_error("--watch and --build go together");
    }
  } else if (serve_only_given) {
    return usage_error(
        "--concurrency, --queue, --allow-remote and the connection options go with --serve");
  } else if (!options->watch.empty() || !options->build.empty()) {
    return usage_error("--watch and --build go with --serve");
  }
  // An explicit 1 is still accepted with --rpc.
  if (options->max_concurrency > 1 && options->rpc) {
    return usage_error("--max-concurrency goes with the Runtime API, not --rpc");
  }
  // The option beats an --env of the same variable.
  if (options->max_concurrency > 0) {
    options->env["AWS_LAMBDA_MAX_CONCURRENCY"] = std::to_string(options->max_concurrency);
  }
  // Listing needs neither an executable nor an event, so it returns before both are dealt with.
  if (options->list_event_templates) return Status();
  // With template_named set and one event in the list, that event is the template, so
  // print_event_templates can print the front one. A second event makes the missing executable an
  // error.
  if (options->executable.empty()) {
    // What --event-template names is printed instead of sent.
    if (options->template_named && options->events.size() == 1) return Status();
    return usage_error("no executable given");
  }
  // --repeat adds no event by itself, so -n 5 alone still ends up with the sample.
  if (options->events.empty()) options->events.push_back({"sample event", kSampleEvent});
  return Status();
}

// Unless list_event_templates is set there must be an event, as front() on an empty vector is
// undefined. With both options given, the list is printed and the template is not.
void print_event_templates(const Options& options) {
  if (!options.list_event_templates) {
    std::cout << options.events.front().body << '\n';
    return;
  }
  for (const function_service::tools::EventTemplate& t :
       function_service::tools::event_templates()) {
    // Descriptions line up after 14 characters: sqs has 3, so it gets 11 spaces. Capping the
    // length at 13 leaves one space after a longer name and keeps the unsigned subtraction from
    // wrapping.
    std::cout << t.name << std::string(14 - std::min<std::size_t>(13, t.name.size()), ' ')
              << t.description << '\n';
  }
}

}  // namespace local_invoke
