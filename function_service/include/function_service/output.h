// The function's own output. What one write_stdout call writes reaches standard output whole,
// whatever its size and whatever the stream is: no other thread's output or log line lands
// inside it, even where standard output and standard error are one pipe. The one exception is
// a regular file that takes only part of a write of at most PIPE_BUF bytes (its disk is full,
// say): other threads' short writes may land before the rest, which still follows. A write that
// meets a broken pipe kills the process by SIGPIPE, as the service expects; any other failure is
// returned as an errno value and may be ignored.
#pragma once

#include <string_view>

namespace function_service {

int write_stdout(std::string_view bytes);

}  // namespace function_service
