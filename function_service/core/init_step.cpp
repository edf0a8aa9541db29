/*
 * Runs the set-up step, turning a returned error or an escaped exception into a FunctionError, and
 * words that failure for the log.
 */
#include "core/init_step.h"

#include "core/function_error.h"
#include "core/stack_trace.h"
#include "core/type_name.h"

namespace function_service {

std::unique_ptr<FunctionError> run_init_step(const InitStep& init) {
  // Keeps a throw from before the step from being taken for its failure.
  forget_last_throw();
  try {
    Result result;
    {
      RecordThrowSites record;
      result = init();
    }
    if (!result.is_error()) return nullptr;
    return function_error(result.error().message, bare_type_name(result.error().type));
  } catch (...) {
    return escaped_exception_error();
  }
}

std::string init_failure_message(const FunctionError& error) {
  if (error.type.empty()) return "init step failed: " + error.message;
  return "init step failed with " + error.type + ": " + error.message;
}

}  // namespace function_service
