// The help text, the event a run takes when it names none, and the listing of the sample
// events: what the tool prints instead of running.
#include <algorithm>
#include <iostream>
#include <string>

#include "tools/event_templates/event_templates.h"
#include "tools/local_invoke/options.h"

namespace local_invoke {

// The descriptions start after 33 characters, and continuation lines are indented by as many
// spaces, so a new option has to keep to that column. One that is too long for it, such as
// --cognito-identity-pool-id, stands on a line by itself. The defaults and limits quoted here are
// plain text that nothing in this file ties to the values the options take, so a changed default
// has to be changed here as well. The sample event is also typed out a second time, broken over
// two lines to fit the column, and must follow kSampleEvent. The text ends with its own newline.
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

// Compact JSON of 42 bytes. As an array it also holds the terminating NUL, so sizeof gives 43 and
// a length taken from it would hand over one byte too many. The help text above quotes the same
// event with a line break inside it, so the two can't share one literal.
const char kSampleEvent[] = "{\"greeting\":\"hello\",\"from\":\"local_invoke\"}";

// Answers both options that print sample events, on standard output, so the result can be sent to
// a file. The listing wins when it is asked for, and the events are then not looked at and may be
// empty. Otherwise at least one event must have been loaded already, because front() has no check
// of its own.
void print_event_templates(const Options& options) {
  if (!options.list_event_templates) {
    // Only the first event is printed, even if more were given. Its body goes out as it is, with
    // no reformatting, and the newline added here is not part of the event.
    std::cout << options.events.front().body << '\n';
    return;
  }
  // The listing keeps the order of the table it reads and does not sort it.
  for (const function_service::tools::EventTemplate& t :
       function_service::tools::event_templates()) {
    // Pads the name so that descriptions start at column 14: "sqs" gets 11 spaces and "http-api"
    // gets 6. A name of 13 characters or more still gets one space, and its description moves
    // right. Without the min, a name of 15 would make the unsigned subtraction wrap to a huge
    // count and the string constructor throw. The template argument is needed because 13 is an int
    // and size() is not.
    std::cout << t.name << std::string(14 - std::min<std::size_t>(13, t.name.size()), ' ')
              << t.description << '\n';
  }
}

}  // namespace local_invoke
