// Filling function_info() from the environment: once, by start(), before any thread exists.
#pragma once

#include "function_service/function_info.h"

namespace function_service {

// The values the environment holds now.
FunctionInfo function_info_from_environment();

// Makes function_info() return function_info_from_environment().
void load_function_info();

}  // namespace function_service
