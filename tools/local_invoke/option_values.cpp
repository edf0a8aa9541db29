/*
 * Helpers that turn option text and files into values. Those with an `out` parameter write it only
 * on success.
 */
#include "tools/local_invoke/option_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace local_invoke {

using function_service::Status;

Status usage_error(const std::string& message) {
  return Status::error(message + " (see --help)");
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status read_file(const std::string& path, std::string* out) {
  // Tested first because opening a folder can succeed on Linux and fail only when it is read.
  if (is_folder(path)) return Status::error("cannot read " + path + ": it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Status::error("cannot read " + path + ": " + std::strerror(errno));
  *out = std::move(bytes).str();
  return Status();
}

bool parse_seconds(std::string_view text, std::chrono::milliseconds* out) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(copy.c_str(), &end);
  // The whole text must be a number, so "3s" fails. Values too small to round to a millisecond
  // become 1 ms: "0.0001" gives 1, "1.5" gives 1500.
  if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400.0 * 365) {
    return false;
  }
  *out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  return true;
}

bool parse_int(const std::string& text, long low, long high, int* out) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  // strtol reports no error for empty text, hence the separate test. `low` and `high` must lie
  // within int's range for the cast to keep the value.
  if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace local_invoke
