#include "function_service/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "base/one_line.h"
#include "core/log_format.h"
#include "core/std_streams.h"

namespace function_service {

std::string format_log_line(std::string_view message, std::time_t when) {
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) gmtime_r(&when, &local);
  char stamp[32];
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void log_line(std::string_view message) {
  // One write under the stream lock: the line arrives whole, whatever its length.
  write_stderr(format_log_line(message, std::time(nullptr)));
}

void fatal(std::string_view message) {
  // The last line says why; no byte of the reason may split it or forge another.
  log_line(one_line(message));
  _Exit(1);
}

}  // namespace function_service
