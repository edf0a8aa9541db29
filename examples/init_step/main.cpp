// An example function with set-up of its own: before the first invocation its init step reads
// GREETING_TABLE from the environment, and when it is missing the start fails with an error of
// type MissingConfiguration, which the service then shows as the cause. Each invocation answers
// {"table": <the table>, "event": <the event>}.
#include <boost/json/value.hpp>
#include <cstdlib>
#include <string>

#include "function_service/handler.h"
#include "function_service/log.h"
#include "function_service/start.h"

namespace {

using function_service::HandlerError;
using function_service::Result;

std::string table;  // set once by the init step, read by every invocation

Result set_up() {
  const char* name = std::getenv("GREETING_TABLE");
  if (name == nullptr || *name == '\0') {
    return HandlerError{"GREETING_TABLE is not set", "MissingConfiguration"};
  }
  table = name;
  function_service::log_line("using table " + table);
  return Result();
}

boost::json::value handle(const boost::json::value& event) {
  return {{"table", table}, {"event", event}};
}

}  // namespace

int main() {
  function_service::start(set_up, handle);
}
