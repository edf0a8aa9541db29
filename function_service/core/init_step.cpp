#include "core/init_step.h"

#include <cxxabi.h>

#include <exception>
#include <typeinfo>

#include "core/stack_trace.h"
#include "core/type_name.h"

namespace function_service {
namespace {

std::unique_ptr<FunctionError> function_error(std::string message, std::string type) {
  auto error = std::make_unique<FunctionError>();
  error->message = std::move(message);
  error->type = std::move(type);
  return error;
}

}  // namespace

std::unique_ptr<FunctionError> run_init_step(const InitStep& init) {
  forget_last_throw();
  try {
    Result result;
    {
      RecordThrowSites record;
      result = init();
    }
    if (!result.is_error()) return nullptr;
    return function_error(result.error().message, bare_type_name(result.error().type));
  } catch (const std::exception& e) {
    std::vector<ErrorFrame> frames =
        current_exception_frames(dynamic_cast<const void*>(&e), &typeid(e));
    auto error = function_error(e.what(), bare_type_name(typeid(e)));
    error->stack_trace = std::move(frames);
    error->should_exit = true;
    return error;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // The frames go first, for the catches below end the record.
    std::vector<ErrorFrame> frames = current_exception_frames(nullptr, type);
    std::string message;
    try {
      throw;
    } catch (const char* text) {
      if (text != nullptr) message = text;
    } catch (const std::string& text) {
      message = text;
    } catch (...) {
    }
    auto error = function_error(std::move(message), type != nullptr ? bare_type_name(*type) : "");
    error->stack_trace = std::move(frames);
    error->should_exit = true;
    return error;
  }
}

std::string init_failure_message(const FunctionError& error) {
  if (error.type.empty()) return "init step failed: " + error.message;
  return "init step failed with " + error.type + ": " + error.message;
}

}  // namespace function_service
