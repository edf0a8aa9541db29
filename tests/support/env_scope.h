// Scopes that change process-wide state for one test and put it back: environment variables,
// and standard error sent to a file.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Each variable given is set (or unset, for a null value) until the scope ends, when every
// variable it touched gets back the value it had, or none.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars);
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope();

  void set(const char* name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Standard error goes to a temporary file while the capture lasts; text() ends the capture
// and gives what was written.
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture();

  std::string text();

 private:
  void restore();

  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace test_support
