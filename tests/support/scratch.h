// A test's own temporary folder, removed with all it holds when the test ends; and the path of
// the running test executable, for tests that start it again as a function.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

struct Scratch {
  // `prefix` names the folder under /tmp, so a leftover one tells whose it was.
  explicit Scratch(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    dir = mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Writes `body` to the file `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir;
};

// The entries in `dir` (0 when it cannot be read): tests' functions count the files they leave
// there to see each other.
inline std::size_t files_in(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

inline std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace test_support
