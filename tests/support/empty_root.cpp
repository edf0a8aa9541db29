/*
 * Puts the function's binary in a temporary folder and tries one start with that folder as root,
 * keeping the reason in unavailable_ when a step fails. The probe and later callers both get their
 * command line from options(), so the probe exercises the route that callers will use.
 */
#include "tests/support/empty_root.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace test_support {
namespace {

constexpr char kChroot[] = "/usr/sbin/chroot";
constexpr char kUnshare[] = "/usr/bin/unshare";

}  // namespace

EmptyRoot::EmptyRoot() {
  if (!BOOTSTRAP_STATIC) {
    unavailable_ = "the function is linked dynamically (sanitizer build)";
    return;
  }
  char dir[] = "/tmp/empty_root_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    unavailable_ = "no temporary folder";
    return;
  }
  dir_ = dir;
  std::error_code ec;
  std::filesystem::copy_file(BOOTSTRAP_PATH, dir_ + "/bootstrap", ec);
  if (ec) {
    unavailable_ = "cannot copy the function: " + ec.message();
    return;
  }
  // Root changes the root itself; others only inside a user namespace, where one is allowed.
  // Started so without a transport, the function says so and exits 1.
  const ProcessResult probe = run_process(options({}));
  // Status 1 alone proves nothing, as unshare also exits with 1 when it fails, so the function's
  // own message must appear.
  if (probe.exit_status != 1 || probe.err.find("expected AWS Lambda") == std::string::npos) {
    unavailable_ = "cannot change the root: " + probe.err;
  }
}

EmptyRoot::~EmptyRoot() {
  // Empty when the constructor returned before it had made a folder.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

ProcessOptions EmptyRoot::options(std::map<std::string, std::string> env) const {
  ProcessOptions options;
  if (geteuid() == 0) {
    options.path = kChroot;
    options.args = {dir_, "/bootstrap"};
  } else {
    options.path = kUnshare;
    // Mapping the user to root inside the new namespace gives chroot the privilege it needs.
    options.args = {"--user", "--map-root-user", kChroot, dir_, "/bootstrap"};
  }
  options.env = std::move(env);
  return options;
}

}  // namespace test_support
