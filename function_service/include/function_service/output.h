// The function's own output. write_stdout is one write(2) of all the bytes, continued if
// partial and repeated on EINTR, so a line written in one call never interleaves with another
// thread's. A write that meets a broken pipe kills the process by SIGPIPE, as the service
// expects; any other failure is returned as an errno value and may be ignored.
#pragma once

#include <string_view>

namespace function_service {

int write_stdout(std::string_view bytes);

}  // namespace function_service
