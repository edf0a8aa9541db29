// Whether the other end of a loopback TCP connection belongs to a given process group, read
// from /proc (the socket's inode in /proc/net/tcp, then the group's open descriptors). The
// Runtime API side tells the function's own connections from anyone else's by it, as the
// service's sandbox lets no other process reach its Runtime API.
#pragma once

#include <sys/types.h>

#include <string>

namespace local_invoke {

enum class Peer {
  kInGroup,    // a process of the group holds the other end
  kElsewhere,  // someone else does; `who` says what is known of them
  kUnknown,    // /proc cannot tell (not mounted, not an IPv4 connection)
};

// REQUIRES: `fd` is a connected TCP socket.
Peer peer_in_group(int fd, pid_t group, std::string* who);

}  // namespace local_invoke
