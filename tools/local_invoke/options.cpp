#include "tools/local_invoke/options.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace local_invoke {

using function_service::Status;

const char kUsage[] =
    "usage: local_invoke [options] EXECUTABLE\n"
    "Starts EXECUTABLE as a function and hands it invocations, as AWS Lambda would.\n"
    "  --rpc                          play the legacy RPC side (_LAMBDA_SERVER_PORT) instead of\n"
    "                                 the Runtime API (AWS_LAMBDA_RUNTIME_API)\n"
    "  -e, --event FILE               an event file, '-' for standard input; may be repeated\n"
    "  -d, --events DIR               every file in DIR, in name order\n"
    "  -n, --repeat N                 hand each event N times (default 1)\n"
    "  -t, --timeout SECONDS          each invocation's deadline (default 3)\n"
    "      --start-timeout SECONDS    how long the function may take to poll or to open its\n"
    "                                 port (default 10)\n"
    "      --wrapper PROGRAM          start the function as PROGRAM EXECUTABLE, PROGRAM found\n"
    "                                 on PATH (--wrapper qemu-aarch64-static for arm64)\n"
    "      --arn ARN                  the invoked function's ARN\n"
    "      --trace-id ID              the trace header (default: a fresh one per invocation)\n"
    "      --client-context JSON      the caller's client context (@FILE reads it from FILE)\n"
    "      --cognito-identity-id ID   the caller's Cognito identity\n"
    "      --cognito-identity-pool-id ID\n"
    "Without an event option the built-in sample event is used. Exit status: 0 when every\n"
    "invocation gave a result, 1 when one failed, timed out or the function died, 2 for bad\n"
    "input.\n";

const char kSampleEvent[] = "{\"greeting\":\"hello\",\"from\":\"local_invoke\"}";

namespace {

// A mistake in the command line itself, as opposed to an event that cannot be read.
Status usage_error(const std::string& message) {
  return Status::error(message + " (see --help)");
}

Status read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream bytes;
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

Status add_file(const std::string& path, Options* options) {
  Event event;
  event.name = path == "-" ? "standard input" : path;
  Status read = path == "-" ? read_stdin(&event.body) : read_file(path, &event.body);
  if (!read.ok()) return read;
  options->events.push_back(std::move(event));
  return Status();
}

Status add_folder(const std::string& path, Options* options) {
  std::error_code ec;
  std::vector<std::string> files;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  if (ec) return Status::error("cannot read the folder " + path + ": " + ec.message());
  if (files.empty()) return Status::error("the folder " + path + " holds no event file");
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (Status s = add_file(file, options); !s.ok()) return s;
  }
  return Status();
}

bool parse_seconds(std::string_view text, std::chrono::milliseconds* out) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400.0 * 365) {
    return false;
  }
  *out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  return true;
}

// A client context travels in an HTTP header: JSON is made compact so that it fits on one line;
// anything else is passed as it is (a function may want to see how it treats a bad one).
Status set_client_context(std::string_view text, Options* options) {
  std::string value(text);
  if (value.starts_with("@")) {
    if (Status s = read_file(value.substr(1), &value); !s.ok()) return s;
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(value, ec);
  if (!ec) {
    value = boost::json::serialize(doc);
  } else if (value.find_first_of("\r\n") != std::string::npos) {
    return Status::error("the client context is not JSON and holds a line break");
  }
  options->client_context = std::move(value);
  return Status();
}

}  // namespace

Status parse_options(int argc, char** argv, Options* options) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options->help = true;
      return Status();
    }
    if (arg == "--rpc") {
      options->rpc = true;
      continue;
    }
    if (!arg.starts_with("-")) {
      if (!options->executable.empty()) {
        return usage_error("more than one executable given: " + options->executable + " and " +
                           std::string(arg));
      }
      options->executable = std::string(arg);
      continue;
    }
    if (i + 1 == args.size()) return usage_error("option " + std::string(arg) + " needs a value");
    std::string value(args[++i]);
    Status s;
    if (arg == "-e" || arg == "--event") {
      s = add_file(value, options);
    } else if (arg == "-d" || arg == "--events") {
      s = add_folder(value, options);
    } else if (arg == "-n" || arg == "--repeat") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1000000) {
        s = usage_error("--repeat takes a whole number from 1, not " + value);
      }
      options->repeat = static_cast<int>(n);
    } else if (arg == "-t" || arg == "--timeout") {
      if (!parse_seconds(value, &options->timeout)) {
        s = usage_error("--timeout takes a positive number of seconds, not " + value);
      }
    } else if (arg == "--start-timeout") {
      if (!parse_seconds(value, &options->start_timeout)) {
        s = usage_error("--start-timeout takes a positive number of seconds, not " + value);
      }
    } else if (arg == "--wrapper") {
      if (value.empty()) s = usage_error("--wrapper takes a program");
      options->wrapper = value;
    } else if (arg == "--arn") {
      options->function_arn = value;
    } else if (arg == "--trace-id") {
      options->trace_id = value;
    } else if (arg == "--client-context") {
      s = set_client_context(value, options);
    } else if (arg == "--cognito-identity-id") {
      options->cognito_identity_id = value;
    } else if (arg == "--cognito-identity-pool-id") {
      options->cognito_identity_pool_id = value;
    } else {
      s = usage_error("unknown option " + std::string(arg));
    }
    if (!s.ok()) return s;
  }
  if (options->executable.empty()) return usage_error("no executable given");
  if (options->events.empty()) options->events.push_back({"sample event", kSampleEvent});
  return Status();
}

}  // namespace local_invoke
