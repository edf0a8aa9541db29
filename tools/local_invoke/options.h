// The command line of the local invoke tool and the events it names, read in full before the
// function starts so that an unreadable event stops the run before anything else happens.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace local_invoke {

struct Event {
  // The file's path, "standard input", "sample event", "--payload" or "template NAME".
  std::string name;
  std::string body;
};

// Where --serve listens.
struct ServeAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

struct Options {
  std::string executable;
  std::string wrapper;  // a program (an emulator) that starts the executable; empty: none
  bool rpc = false;     // play the legacy RPC side instead of the Runtime API
  std::vector<Event> events;
  int repeat = 1;
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds start_timeout{10000};
  // The function's identity; the name, region, log group and stream follow from the ARN.
  std::string function_arn = "arn:aws:lambda:us-east-1:000000000000:function:function";
  std::string function_name = "function";
  std::string region = "us-east-1";
  int memory_mb = 128;
  bool arn_given = false, memory_given = false;
  std::string trace_id;  // empty: a fresh one per invocation
  std::string client_context;
  std::string cognito_identity_id;
  std::string cognito_identity_pool_id;
  // --env and --env-file, in order (the later wins).
  std::map<std::string, std::string> env;
  bool json = false;  // one JSON object per invocation instead of labelled text
  std::optional<ServeAddress> serve;
  bool allow_remote = false;  // --serve may listen on an address other than loopback
  int concurrency = 1;
  // --max-concurrency: invocations one process takes at once; 0 when not given.
  int max_concurrency = 0;
  int queue = 100;
  // The endpoint's connections: a request head must arrive within header_timeout; a kept-alive
  // connection idle for idle_timeout, or a peer that makes no progress reading or sending for
  // as long, is closed; past max_connections the oldest idle ones are closed (0: 4096, fewer
  // under a lower descriptor limit).
  std::chrono::milliseconds header_timeout{20000};
  std::chrono::milliseconds idle_timeout{60000};
  int max_connections = 0;
  // --watch PATH (repeatable) and --build CMD: a change under a path runs CMD (serve mode).
  std::vector<std::string> watch;
  std::string build;
  bool help = false;
  bool list_event_templates = false;
  bool template_named = false;  // --event-template was given
};

extern const char kUsage[];
extern const char kSampleEvent[];

// Prints what --list-event-templates or --event-template without an executable asked for.
void print_event_templates(const Options& options);

// Parses argv and reads the events; an error's message is the one line to show the user.
function_service::Status parse_options(int argc, char** argv, Options* options);

}  // namespace local_invoke
