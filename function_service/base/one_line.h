// one_line: a message made safe to log as one line. Control bytes (below 0x20, and DEL) become
// \n, \r, \t or \xNN, so that no byte of a message can end its line or forge another; every
// other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace function_service {

std::string one_line(std::string_view message);

}  // namespace function_service
