// A folder holding nothing but a copy of the static function, to start it with that folder as
// its root: no /etc, no name-service modules, no C library to load, as in a bare image.
#pragma once

#include <map>
#include <string>

#include "tests/support/process.h"

namespace test_support {

class EmptyRoot {
 public:
  EmptyRoot();   // copies BOOTSTRAP_PATH in
  ~EmptyRoot();  // removes the folder
  EmptyRoot(const EmptyRoot&) = delete;
  EmptyRoot& operator=(const EmptyRoot&) = delete;

  // Why the function cannot be started this way here (a dynamically linked build, no means to
  // change the root), or empty when it can.
  const std::string& unavailable() const { return unavailable_; }
  // Options that start /bootstrap with the folder as its root and exactly `env`.
  ProcessOptions options(std::map<std::string, std::string> env) const;

 private:
  std::string dir_;
  std::string unavailable_;
};

}  // namespace test_support
