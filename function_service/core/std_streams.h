// Writes to standard output and standard error. Each call reaches its stream whole: no other
// call's bytes land inside it, whatever the stream and the size, but for one case: a regular
// file that takes only part of a write of at most PIPE_BUF bytes (its disk is full, say) may
// take other such writes before the rest. A partial write is continued, EINTR repeated, and a full
// stream that is non-blocking waited on. A write that fails with EPIPE restores SIGPIPE's default
// action and raises it: the process dies without a log line. Every other failure is returned as
// errno and may be ignored.
#pragma once

#include <string_view>

#include "function_service/output.h"

namespace function_service {

// Makes the system's SIGPIPE harmless, so a broken socket is an ordinary write error.
// Called once at start-up, before any thread exists.
void ignore_sigpipe();

// Gives each of standard input, output and error that the process was started without a
// stand-in that fails writes as a closed stream would, so that no socket opened later takes
// its number and receives greeting or log lines. Called once at start-up, before any other file.
void hold_standard_streams();

int write_stderr(std::string_view bytes);

// Each stream's type is asked once and kept; call after putting another file in place of
// descriptor 1 or 2 (dup2) so the next write asks again.
void standard_streams_replaced();

}  // namespace function_service
