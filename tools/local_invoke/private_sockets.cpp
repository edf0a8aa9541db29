/*
 * Opens and accepts TCP sockets by direct system calls that request close-on-exec, then hands each
 * descriptor to Asio. Until `assign` succeeds the descriptor belongs to this code, which closes it
 * on failure; afterwards the Asio object owns it, even when a later step fails. Descriptors that
 * exist already get the flag in one sweep.
 */
#include "tools/local_invoke/private_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace local_invoke {

namespace {

boost::system::error_code last_error() {
  return {errno, boost::system::system_category()};
}

}  // namespace

void listen_privately(boost::asio::ip::tcp::acceptor& acceptor,
                      const boost::asio::ip::tcp::endpoint& at, bool reuse_address,
                      boost::system::error_code& ec) {
  const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec = last_error();
    return;
  }
  acceptor.assign(at.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Address reuse has an effect on `bind` only when it is set before it.
  if (reuse_address) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
}

void accept_privately(boost::asio::ip::tcp::acceptor& acceptor,
                      boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_error();
    return;
  }
  // `assign` refuses a socket that is still open; its result replaces the one from `close`.
  socket.close(ec);
  socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
  if (ec) ::close(fd);
}

void keep_inherited_descriptors_from_functions() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, as /proc lists them.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // "." and ".." become 0 in atoi and drop out with the standard three; the listing's own
    // descriptor goes with closedir.
    if (fd > 2 && fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace local_invoke
