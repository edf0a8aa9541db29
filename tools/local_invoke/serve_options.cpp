/*
 * Reads the options of the serve mode one by one into Options, then judges how they fit together.
 * apply_serve_option() checks a single value when it is met; check_serve_options() has to run
 * after the last option, because an option such as --allow-remote may come after the --serve it
 * affects.
 */
#include "tools/local_invoke/serve_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/local_invoke/option_values.h"

namespace local_invoke {

using function_service::Status;

namespace {

// [ADDR:]PORT; a bare port is on loopback.
Status set_serve(const std::string& value, Options* options) {
  // Filled in apart from `options`, which stays as it was if the value is refused.
  ServeAddress at;
  std::string port = value;
  // Split at the last colon, as an IPv6 address has colons of its own: "[::1]:8080" gives "[::1]"
  // and 8080, and the brackets are then removed.
  if (std::size_t colon = value.rfind(':'); colon != std::string::npos) {
    at.host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (at.host.size() > 2 && at.host.front() == '[' && at.host.back() == ']') {
      at.host = at.host.substr(1, at.host.size() - 2);
    }
  }
  // ":8080" has an empty address and is refused, while "8080" keeps the default host. Port 0 is
  // accepted.
  if (at.host.empty() || !parse_int(port, 0, 65535, &at.port)) {
    return usage_error("--serve takes [ADDR:]PORT, not " + value);
  }
  options->serve = at;
  return Status();
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

// A name it does not know changes nothing and returns success.
Status apply_serve_option(std::string_view name, const std::string& value, Options* options) {
  if (name == "--allow-remote") {
    options->allow_remote = true;
  } else if (name == "--serve") {
    return set_serve(value, options);
  } else if (name == "--concurrency") {
    if (!parse_int(value, 1, 1000, &options->concurrency)) {
      return usage_error("--concurrency takes a whole number from 1 to 1000, not " + value);
    }
  } else if (name == "--watch") {
    struct stat st;
    if (stat(value.c_str(), &st) != 0) {
      return usage_error("--watch: cannot read " + value + ": " + std::strerror(errno));
    }
    // Added to the list, so the option can be repeated.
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
    if (!parse_int(value, 1, 1000000, &options->max_connections)) {
      return usage_error("--max-connections takes a whole number from 1 to 1000000, not " + value);
    }
  }
  return Status();
}

// --watch and --build are not listed: check_serve_options() tells from their values that they were
// given.
bool is_serve_only_option(std::string_view name) {
  return name == "--concurrency" || name == "--queue" || name == "--allow-remote" ||
         name == "--header-timeout" || name == "--idle-timeout" || name == "--max-connections";
}

Status check_serve_options(const Options& options, bool events_given, bool serve_only_given) {
  if (options.serve) {
    if (events_given) {
      return usage_error("--serve takes its events from requests, not -e, -d or -n");
    }
    if (!options.allow_remote && !is_loopback(options.serve->host)) {
      return usage_error("--serve listens on loopback only; " + options.serve->host +
                         " is not (--allow-remote to allow it)");
    }
    // True when just one of the two is given.
    if (options.watch.empty() != options.build.empty()) {
      return usage_error("--watch and --build go together");
    }
  } else if (serve_only_given) {
    return usage_error(
        "--concurrency, --queue, --allow-remote and the connection options go with --serve");
  } else if (!options.watch.empty() || !options.build.empty()) {
    return usage_error("--watch and --build go with --serve");
  }
  return Status();
}

}  // namespace local_invoke
