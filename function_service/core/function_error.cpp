#include "core/function_error.h"

#include <cxxabi.h>

#include <exception>
#include <typeinfo>
#include <vector>

#include "core/stack_trace.h"
#include "core/type_name.h"

namespace function_service {

std::unique_ptr<FunctionError> function_error(std::string message, std::string type) {
  auto error = std::make_unique<FunctionError>();
  error->message = std::move(message);
  error->type = std::move(type);
  return error;
}

// Not inlined, so skipping its own frame leaves the catching function's as the fallback.
__attribute__((noinline)) std::unique_ptr<FunctionError> escaped_exception_error() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::vector<ErrorFrame> frames;
  std::string message;
  // Each catch takes the frames before reading the value: ending a catch drops the record.
  try {
    throw;
  } catch (const std::exception& e) {
    frames = current_exception_frames(dynamic_cast<const void*>(&e), &typeid(e), 1);
    message = e.what();
  } catch (const char* text) {
    frames = current_exception_frames(nullptr, type, 1);
    if (text != nullptr) message = text;
  } catch (const std::string& text) {
    frames = current_exception_frames(nullptr, type, 1);
    message = text;
  } catch (...) {
    frames = current_exception_frames(nullptr, type, 1);
  }
  auto error = function_error(std::move(message), type != nullptr ? bare_type_name(*type) : "");
  error->stack_trace = std::move(frames);
  error->should_exit = true;
  return error;
}

}  // namespace function_service
