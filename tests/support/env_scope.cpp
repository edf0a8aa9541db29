/*
 * Saves process-wide state before changing it and restores it on destruction, using stored values
 * for variables and a duplicate descriptor for standard error. The changes are visible to every
 * thread.
 */
#include "tests/support/env_scope.h"

#include <stdlib.h>
#include <unistd.h>

namespace test_support {

EnvScope::EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

void EnvScope::set(const char* name, const char* value) {
  bool known = false;
  // Only the first value is saved: setting a variable to 1 and then 2 still restores what it had
  // before the scope.
  for (const auto& saved : saved_) known = known || saved.first == name;
  if (!known) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvScope::~EnvScope() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/stderr_capture_XXXXXX";
  fd_ = mkstemp(name);
  // The open descriptor keeps the unlinked file usable, and nothing is left behind.
  unlink(name);
  saved_ = dup(STDERR_FILENO);
  dup2(fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  restore();
  if (fd_ >= 0) close(fd_);
}

std::string StderrCapture::text() {
  restore();
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(fd_, 0, SEEK_SET);
  while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void StderrCapture::restore() {
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // Makes the destructor's restore() do nothing after text().
    saved_ = -1;
  }
}

}  // namespace test_support
