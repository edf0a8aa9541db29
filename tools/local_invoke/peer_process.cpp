/*
 * Tells whether the far end of a local IPv4 TCP connection belongs to a process group, using
 * Linux's /proc. peer_in_group finds the far socket's row in /proc/net/tcp, takes its inode and
 * owner, then looks for a process of the group that has that socket open. Failing to get the
 * addresses or open the table gives kUnknown, which is kept apart from a peer found to be
 * elsewhere.
 */
#include "tools/local_invoke/peer_process.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace local_invoke {

namespace {

// An address and port as /proc/net/tcp prints them: the address's four bytes as one native
// integer in hex, then the port.
std::string proc_form(const sockaddr_in& at) {
  std::uint32_t address;
  std::memcpy(&address, &at.sin_addr, sizeof address);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address, ntohs(at.sin_port));
  return text;
}

// The process group of `pid`, from the fields after the command's closing parenthesis (the
// command itself may hold spaces and parentheses): state, parent, group.
pid_t group_of(const char* pid) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end turns "12 (a) b) S 1 12" into S, 1 and 12. A process that has ended
  // leaves no text and gives -1.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0, group = -1;
  fields >> state >> parent >> group;
  return fields ? static_cast<pid_t>(group) : -1;
}

bool holds(const char* pid, const std::string& link) {
  const std::string dir = std::string("/proc/") + pid + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  for (dirent* e; !found && (e = readdir(fds)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the comparison is given the length n.
    found = n > 0 && link.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0;
  }
  closedir(fds);
  return found;
}

}  // namespace

Peer peer_in_group(int fd, pid_t group, std::string* who) {
  sockaddr_in peer{}, own{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
      peer.sin_family != AF_INET) {
    return Peer::kUnknown;
  }
  // getpeername stored its own length in size, so it is set again.
  size = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) return Peer::kUnknown;
  std::ifstream table("/proc/net/tcp");
  if (!table) return Peer::kUnknown;
  // The other end's socket: its local address is our peer, its remote one is us.
  const std::string local = proc_form(peer), remote = proc_form(own);
  std::string line, inode;
  long uid = -1;
  std::getline(table, line);  // the column names
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, node;
    long owner = -1, timeout = 0;
    // The queue and timer columns are pairs joined by a colon, so each reads as one word.
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> owner >> timeout >>
        node;
    if (fields && from == local && to == remote) {
      inode = node;
      uid = owner;
    }
  }
  *who = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
  // The kernel shows inode 0 for a socket without an owner, such as one in TIME_WAIT.
  if (inode.empty() || inode == "0") {
    *who += ", a socket no process holds";
    return Peer::kElsewhere;
  }
  // An ordinary user cannot list another user's descriptors, so the owner is settled before the
  // search.
  if (uid != static_cast<long>(getuid())) {
    *who += ", a process of user " + std::to_string(uid);
    return Peer::kElsewhere;
  }
  const std::string link = "socket:[" + inode + "]";
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return Peer::kUnknown;
  bool found = false;
  for (dirent* e; !found && (e = readdir(procs)) != nullptr;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The group test goes first because it reads one file, where holds may walk every descriptor.
    found = group_of(e->d_name) == group && holds(e->d_name, link);
  }
  closedir(procs);
  if (!found) *who += ", not one of the function's processes";
  return found ? Peer::kInGroup : Peer::kElsewhere;
}

}  // namespace local_invoke
