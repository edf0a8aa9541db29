// The FunctionError of a failure: one told by its message and type, or one that escaped as an
// exception, which also carries the frames of its throw site and ShouldExit.
#pragma once

#include <memory>
#include <string>

#include "core/invocation.h"

namespace function_service {

std::unique_ptr<FunctionError> function_error(std::string message, std::string type);

// The exception being handled: what() or a thrown C string or std::string as the message (else
// empty), its bare type name, its throw site's frames (else those of the catching function).
// REQUIRES: called by the function whose catch block handles the exception, from that block.
// Never throws but std::bad_alloc.
std::unique_ptr<FunctionError> escaped_exception_error();

}  // namespace function_service
