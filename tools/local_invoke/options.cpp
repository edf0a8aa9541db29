// The command line's walk: each argument is matched to an option's form, its value taken inline
// (--opt=value) or from the next argument, and handed to the option's family, which checks it;
// then the families check what the options say together.
#include "tools/local_invoke/options.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/local_invoke/option_values.h"
#include "tools/local_invoke/run_options.h"
#include "tools/local_invoke/serve_options.h"

namespace local_invoke {

using function_service::Status;

namespace {

// Decides how the walk treats the next argument: a kFlag option refuses an inline value, while a
// kValue option must get one, inline or from the argument after it.
enum class Kind { kFlag, kValue };
// Who applies an option: the walk itself (--help), a run's options or the endpoint's.
enum class Family { kCommandLine, kRun, kServe };

// One row of the table below. An empty short_name means the option has no short form; long_name is
// also the key handed to the families, whichever form was typed.
struct OptionForm {
  std::string_view short_name, long_name;
  Kind kind;
  Family family;
};

// An option missing here is rejected as unknown before a family sees it, so a new option needs a
// row as well as handling in its family. The family column picks the apply function, not the
// neighbouring rows: --max-concurrency goes to the run options although it sits among the serve
// ones.
constexpr OptionForm kOptionForms[] = {
    {"-h", "--help", Kind::kFlag, Family::kCommandLine},
    {"", "--rpc", Kind::kFlag, Family::kRun},
    {"", "--json", Kind::kFlag, Family::kRun},
    {"", "--allow-remote", Kind::kFlag, Family::kServe},
    {"-e", "--event", Kind::kValue, Family::kRun},
    {"-d", "--events", Kind::kValue, Family::kRun},
    {"", "--payload", Kind::kValue, Family::kRun},
    {"", "--event-template", Kind::kValue, Family::kRun},
    {"", "--list-event-templates", Kind::kFlag, Family::kRun},
    {"-n", "--repeat", Kind::kValue, Family::kRun},
    {"-t", "--timeout", Kind::kValue, Family::kRun},
    {"", "--start-timeout", Kind::kValue, Family::kRun},
    {"", "--wrapper", Kind::kValue, Family::kRun},
    {"", "--arn", Kind::kValue, Family::kRun},
    {"", "--memory", Kind::kValue, Family::kRun},
    {"", "--env", Kind::kValue, Family::kRun},
    {"", "--env-file", Kind::kValue, Family::kRun},
    {"", "--log-format", Kind::kValue, Family::kRun},
    {"", "--log-level", Kind::kValue, Family::kRun},
    {"", "--trace-id", Kind::kValue, Family::kRun},
    {"", "--client-context", Kind::kValue, Family::kRun},
    {"", "--cognito-identity-id", Kind::kValue, Family::kRun},
    {"", "--cognito-identity-pool-id", Kind::kValue, Family::kRun},
    {"", "--serve", Kind::kValue, Family::kServe},
    {"", "--concurrency", Kind::kValue, Family::kServe},
    {"", "--max-concurrency", Kind::kValue, Family::kRun},
    {"", "--queue", Kind::kValue, Family::kServe},
    {"", "--header-timeout", Kind::kValue, Family::kServe},
    {"", "--idle-timeout", Kind::kValue, Family::kServe},
    {"", "--max-connections", Kind::kValue, Family::kServe},
    {"", "--watch", Kind::kValue, Family::kServe},
    {"", "--build", Kind::kValue, Family::kServe},
};

}  // namespace

// Stops at the first error, leaving in `options` whatever was applied before it. argc must be at
// least 1, since argv[0] is skipped. The views in `args` point into argv; what is kept is copied
// into strings.
Status parse_options(int argc, char** argv, Options* options) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // These gather over the whole line, so the final check does not depend on the order of the
  // options.
  bool events_given = false, serve_only_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as an option here and ends as an unknown one, not as the executable.
    if (!arg.starts_with("-")) {
      if (!options->executable.empty()) {
        return usage_error("more than one executable given: " + options->executable + " and " +
                           std::string(arg));
      }
      options->executable = std::string(arg);
      continue;
    }
    // --opt=value is --opt value.
    std::optional<std::string> inline_value;
    // Cut at the first '=' only, so --env=A=B gives the name --env and the value A=B. Short forms
    // are not cut: -e=x is looked up whole and is unknown.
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
      if (inline_value) return usage_error("option " + std::string(arg) + " takes no value");
    } else if (inline_value) {
      value = std::move(*inline_value);
    } else {
      // The next argument is taken as it stands, even with a leading dash: in "--payload --json"
      // the payload is "--json". Advancing i keeps the walk from reading it again as an option.
      if (i + 1 == args.size()) {
        return usage_error("option " + std::string(arg) + " needs a value");
      }
      value = std::string(args[++i]);
    }
    const std::string_view name = form->long_name;
    events_given = events_given || is_event_option(name);
    serve_only_given = serve_only_given || is_serve_only_option(name);
    // Help skips the checks after the loop, but a mistake earlier on the line is still reported
    // first.
    if (form->family == Family::kCommandLine) {
      options->help = true;  // the rest goes unread
      return Status();
    }
    Status s = form->family == Family::kServe ? apply_serve_option(name, value, options)
                                              : apply_run_option(name, value, options);
    if (!s.ok()) return s;
  }
  // Runs after the loop because it needs both totals; a conflict it finds is returned before the
  // run options are finished.
  if (Status s = check_serve_options(*options, events_given, serve_only_given); !s.ok()) return s;
  return finish_run_options(options);
}

}  // namespace local_invoke
