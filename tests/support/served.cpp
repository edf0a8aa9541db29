/*
 * Starts the tool as a child process, learns its port by polling, and offers a plain socket client
 * to talk to it. The output queries go through out(), which refreshes the cached text in `out_`.
 * stop() gives up the process, so the calls that use it must come before. RawConnection keeps
 * received bytes in `in_`, where whatever follows one reply waits for the next read.
 */
#include "tests/support/served.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace test_support {

Served::Served(std::vector<std::string> args, std::map<std::string, std::string> env, int port) {
  ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = {"--serve", std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // ThreadSanitizer would hold a dying function for a second.
  options.env = {{"PATH", "/usr/bin:/bin"}, {"TSAN_OPTIONS", "atexit_sleep_ms=0"}};
  // Applied after the defaults, so a caller's PATH or TSAN_OPTIONS replaces the one above.
  for (auto& [name, value] : env) options.env[name] = value;
  options.timeout = std::chrono::seconds(120);
  tool_ = std::make_unique<Process>(options);
  // A named port is up once it accepts: under --json the address goes to standard error.
  const std::string marker = " at http://127.0.0.1:";
  // 6000 tries with 5 ms sleeps give the tool at least 30 seconds; after that `port_` stays 0.
  for (int i = 0; i < 6000 && port_ == 0; ++i) {
    if (const std::size_t at = out().find(marker); at != std::string::npos) {
      port_ = std::atoi(out_.c_str() + at + marker.size());
    } else if (port != 0 && RawConnection(port).connected()) {
      port_ = port;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

Served::~Served() {
  // After an explicit stop() `tool_` is null, so the process is not signalled twice.
  if (tool_) stop();
}

const std::string& Served::out() {
  // Callers get a reference to this member, so the next out() call changes the text they hold.
  out_ = tool_->read_stdout_now();
  return out_;
}

bool Served::wait_for(const std::string& piece) {
  for (int i = 0; i < 6000; ++i) {
    // The whole output is searched each time, so a piece written before the call counts too.
    if (out().find(piece) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<int> Served::function_pids() {
  std::vector<int> pids;
  const std::string marker = "local_invoke: started pid ";
  const std::string& text = out();
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    // Reads the digits after each marker. Functions that have since ended are still listed, as the
    // output keeps their lines.
    pids.push_back(std::atoi(text.c_str() + at + marker.size()));
  }
  return pids;
}

ProcessResult Served::stop(int sig) {
  // The signal must precede wait(), which collects the result; only then is the process object
  // dropped.
  kill(tool_->pid(), sig);
  ProcessResult result = tool_->wait();
  tool_.reset();
  return result;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each send its own segment, so that a test can cut a request where it likes.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // A refused connection is not an error here: connected() reports it, and the start-up probe
    // relies on that.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shut_write() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::fill() {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    // A minute per wait; a signal starts that minute again.
    rc = ::poll(&p, 1, 60000);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Any early return leaves `status` at 0, even if headers were already filled in, so callers can
// test that alone.
RawConnection::Reply RawConnection::read_reply(bool head_only) {
  Reply reply;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  std::istringstream head(in_.substr(0, end));
  in_.erase(0, end + 4);
  std::string status, line;
  std::getline(head, status);
  if (!status.starts_with("HTTP/1.1 ")) return reply;
  while (std::getline(head, line)) {
    // Splitting at '\n' leaves a '\r' on each line but the last, whose line end was cut off with
    // the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    // If a name repeats, the last value replaces the earlier ones.
    reply.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  // Without a Content-Length the body is taken as empty, and any bytes that follow stay in `in_`.
  const std::size_t length =
      head_only || !reply.headers.contains("content-length")
          ? 0
          : std::strtoul(reply.headers["content-length"].c_str(), nullptr, 10);
  while (in_.size() < length) {
    if (!fill()) return reply;
  }
  reply.body = in_.substr(0, length);
  in_.erase(0, length);
  // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  reply.status = std::atoi(status.c_str() + 9);  // set last: a whole reply came
  return reply;
}

bool RawConnection::closed() {
  // Bytes already buffered mean that the peer sent something more.
  if (!in_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 60000);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  // An orderly end and a reset both count as closed; a data byte or a minute of silence does not.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace test_support
