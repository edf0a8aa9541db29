/*
 * Runs the local_invoke tool as a child process and sends HTTP requests over a bare socket or
 * through curl. Served leaves reading the child's output to one thread, which appends to out_ and
 * err_ under mu_ and signals grew_; the constructor sleeps on that until a port is announced, and
 * wait_for() until a text has shown. stop() ends this in a fixed order: signal, join the reader,
 * then reap. RawConnection keeps bytes received beyond one reply in in_ for the next.
 */
#include "tests/support/served.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/output_text.h"

namespace test_support {

namespace {

// Hands `add` each header line of a head past its status line, the name in lower case.
template <class Add>
void read_header_lines(std::istringstream& head, Add add) {
  for (std::string line; std::getline(head, line);) {
    // getline() takes off only the '\n'. For example, "Content-Length: 12\r" is handed on as
    // "content-length" and "12".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    add(std::move(name), value == std::string::npos ? "" : line.substr(value));
  }
}

// Whether `fd` has something to read (or its end) within a minute.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 60000);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// The port of the tool's whole line saying where it serves, or 0 while there is none.
int serving_port(const std::string& text) {
  const std::string line = "local_invoke: serving ";
  const std::string address = " at http://127.0.0.1:";
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const std::size_t end = text.find('\n', at);
    // A line still without its end may have its port cut short, 80 of 8080 say, so it counts as
    // not there yet.
    if (end == std::string::npos) return 0;
    // Searching back from the line's end takes the last address on the line; a hit before `at`
    // belongs to earlier text.
    const std::size_t port = text.rfind(address, end);
    if (port == std::string::npos || port < at) continue;
    return std::atoi(text.c_str() + port + address.size());
  }
  return 0;
}

}  // namespace

Served::Served(std::vector<std::string> args, std::map<std::string, std::string> env, int port) {
  ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = {"--serve", std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // ThreadSanitizer would hold a dying function for a second.
  options.env = {{"PATH", "/usr/bin:/bin"}, {"TSAN_OPTIONS", "atexit_sleep_ms=0"}};
  for (auto& [name, value] : env) options.env[name] = value;
  options.timeout = std::chrono::seconds(120);
  tool_ = std::make_unique<Process>(options);
  reader_ = std::thread([this] {
    auto into = [this](std::string& text) {
      return [this, &text](std::string_view piece) {
        std::lock_guard<std::mutex> lock(mu_);
        text.append(piece);
        grew_.notify_all();
      };
    };
    tool_->read_to_end(into(out_), into(err_));
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    grew_.notify_all();
  });
  // Up once the tool says where it serves, on standard error under --json: a listener that
  // merely accepts on a named port may be another program's.
  std::unique_lock<std::mutex> lock(mu_);
  // The whole text is searched again at each wake-up, since a piece may end mid-line. If the
  // output ends or the minute passes first, port_ stays 0.
  grew_.wait_for(lock, std::chrono::seconds(60), [&] {
    port_ = serving_port(out_);
    if (port_ == 0) port_ = serving_port(err_);
    return port_ != 0 || ended_;
  });
}

Served::~Served() {
  if (tool_) stop();
}

std::string Served::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

bool Served::wait_for(const std::string& piece, int times) const {
  auto holds = [&] { return count(out_, piece) >= static_cast<std::size_t>(times); };
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ || holds(); });
  // Checked again after the wait, so a text that came with the tool's last output still counts,
  // and a time-out gives false.
  return holds();
}

std::vector<int> Served::function_pids() const {
  std::vector<int> pids;
  const std::string marker = "local_invoke: started pid ";
  const std::string text = out();
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    pids.push_back(std::atoi(text.c_str() + at + marker.size()));
  }
  return pids;
}

ProcessResult Served::stop(int sig) {
  // The tool is not reaped before wait(), so its pid is still its own here even if it has exited.
  // The join must precede wait(), because the reader is using the same Process. With tool_
  // emptied, the destructor does not stop it a second time.
  kill(tool_->pid(), sig);
  reader_.join();  // the output ends with the tool, or with its time-out's SIGKILL
  ProcessResult result = tool_->wait();
  tool_.reset();
  return result;
}

std::string invoke_path(const std::string& function) {
  return "/2015-03-31/functions/" + function + "/invocations";
}

std::string invoke_request(int port, const std::string& body) {
  return "POST " + invoke_path() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into a false return instead of a SIGPIPE that would end the test program.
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
  if (!readable(fd_)) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

RawConnection::Reply RawConnection::read_reply(bool head_only) {
  Reply reply;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  std::istringstream head(in_.substr(0, end));
  in_.erase(0, end + 4);
  std::string status;
  std::getline(head, status);
  if (!status.starts_with("HTTP/1.1 ")) return reply;
  read_header_lines(head, [&](std::string name, std::string value) {
    reply.headers[std::move(name)] = std::move(value);
  });
  // A reply to HEAD may state the length of a body that is not sent, so head_only must be set for
  // it or the loop below waits for bytes that never come. Without Content-Length the body is taken
  // as empty.
  const std::size_t length =
      head_only || !reply.headers.contains("content-length")
          ? 0
          : std::strtoul(reply.headers["content-length"].c_str(), nullptr, 10);
  while (in_.size() < length) {
    if (!fill()) return reply;
  }
  reply.body = in_.substr(0, length);
  in_.erase(0, length);
  reply.status = std::atoi(status.c_str() + 9);  // set last: a whole reply came
  return reply;
}

bool RawConnection::closed() {
  if (!in_.empty()) return false;
  if (!readable(fd_)) return false;
  char byte;
  // This takes a byte off the connection if one has come, and it is not put into in_. A reset
  // counts as closed just as an orderly end does.
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string CurlReply::header(const std::string& name) const {
  // Names are stored in lower case, so `name` must be given that way.
  auto found = headers.find(name);
  return found == headers.end() ? "(none)" : found->second;
}

CurlReply curl(const std::vector<std::string>& args, const std::string& url,
               std::chrono::seconds limit) {
  ProcessOptions options;
  options.path = "/usr/bin/curl";
  options.args = {"-s", "-S", "-i"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(url);
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = limit;
  std::string text = run_process(options).out;
  CurlReply reply;
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::istringstream head(text.substr(0, end));
    text.erase(0, end + 4);
    std::string status;
    std::getline(head, status);
    reply.status = std::atoi(status.c_str() + status.find(' ') + 1);
    // An interim 100 head is followed by another head, so parsing goes on with the text that
    // remains.
    if (reply.status == 100) continue;
    read_header_lines(head, [&](std::string name, std::string value) {
      reply.headers.emplace(std::move(name), std::move(value));
    });
    // curl has already ended, so all that remains is the body, whatever the headers say of its
    // length.
    reply.body = std::move(text);
    return reply;
  }
}

}  // namespace test_support
