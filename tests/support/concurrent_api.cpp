/*
 * Runs a small HTTP/1.1 server on the loopback interface, with one accepting thread and a worker
 * thread for each connection. A worker reads requests in a loop, parks a GET for "next" in
 * answer_poll() until an invocation may go out, and treats other requests as reports, matched by
 * id with what was handed out. The mutex guards the queue, the gate, the records and the counters
 * that workers and test threads share. Stopping needs two signals: the eventfd wakes threads
 * blocked in poll(), and the condition variable wakes parked polls.
 */
#include "tests/support/concurrent_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

const std::string kPrefix = "/2018-06-01/runtime/invocation/";

// Reads into `buf` until it holds a whole request (head and Content-Length body); false when
// the peer closed or the server stops.
bool read_request(int fd, int wake, std::string& buf, std::string& head, std::string& body) {
  // Looks in the buffer before reading, because an earlier recv may already have brought the next
  // request whole; polling first could then wait for bytes that never come.
  for (;;) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string lower = buf.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // The leading line break ties the match to the start of a header line, and the lowered copy
      // makes the header name case-insensitive. The 17 below is the length of this search text;
      // strtoull skips the space after it.
      std::size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      // The 4 is the blank line that ends the head: a head of 50 bytes with a body of 10 needs 64
      // bytes in the buffer.
      if (buf.size() >= end + 4 + length) {
        head = buf.substr(0, end);
        body = buf.substr(end + 4, length);
        // Removes this request only; bytes after it belong to the next one and stay for the next
        // call.
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The eventfd is never read, so one write keeps it readable for every thread that polls it.
    if (fds[1].revents != 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by
    // default end the test program. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string invocation_reply(const ApiInvocation& inv) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  r += "Lambda-Runtime-Aws-Request-Id: " + inv.id + "\r\n";
  r += "Lambda-Runtime-Deadline-Ms: " + std::to_string(inv.deadline_ms) + "\r\n";
  r += "Lambda-Runtime-Invoked-Function-Arn: arn:aws:lambda:us-east-1:000000000000:function:f\r\n";
  if (!inv.trace_id.empty()) r += "Lambda-Runtime-Trace-Id: " + inv.trace_id + "\r\n";
  r += "Content-Length: " + std::to_string(inv.body.size()) + "\r\n\r\n" + inv.body;
  return r;
}

// The length of 16 is 15 characters of JSON plus the line break, and must change with the body.
const std::string kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Length: 16\r\n\r\n{\"status\":\"OK\"}\n";

}  // namespace

ConcurrentApi::ConcurrentApi() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 512) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("concurrent api: cannot listen");
  }
  // The bind asked for port 0, so the kernel chose a free port and getsockname() reported it.
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the descriptors set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConcurrentApi::~ConcurrentApi() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock that accept_loop() takes before it records a connection, so a
    // connection is either in fds_ and shut down here, or closed by accept_loop() itself.
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The acceptor is what adds to workers_, so it must end before that vector is walked.
  // Descriptors are closed only after all the joins, so no worker can use a number that has been
  // reused.
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string ConcurrentApi::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void ConcurrentApi::hold_until_waiting(std::size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  gate_ = n;
  // Polls already parked count: a gate of 2 opens at once when 2 are waiting. Parked polls are not
  // notified here and look at the gate again at the next notify.
  gate_open_ = waiting_ >= n;
}

void ConcurrentApi::add(ApiInvocation invocation) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(invocation));
  cv_.notify_all();
}

void ConcurrentApi::serve_endlessly(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  endless_ = true;
  endless_body_ = std::move(body);
  cv_.notify_all();
}

std::uint64_t ConcurrentApi::reports_counted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counted_;
}

void ConcurrentApi::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Workers leave the descriptor open when they return; it stays listed here until the
    // destructor closes it.
    fds_.push_back(fd);
    const int id = ++accepted_;
    workers_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

bool ConcurrentApi::answer_poll(int fd, int id) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  most_waiting_ = std::max(most_waiting_, waiting_);
  // Compares polls parked at the same moment, not polls so far. Once open, the gate stays open
  // when waiting_ falls again.
  if (waiting_ >= gate_) gate_open_ = true;
  // Wakes wait_waiting() callers, and the other parked polls if this one opened the gate.
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || endless_ || (gate_open_ && !queue_.empty()); });
  --waiting_;
  if (stopping_) return false;
  ApiInvocation inv;
  if (endless_) {
    inv.id = std::to_string(++endless_next_);
    inv.body = endless_body_;
  } else {
    inv = std::move(queue_.front());
    queue_.pop_front();
    // Both records are made before the reply is sent, so a report cannot arrive ahead of its
    // handed_ entry.
    polls_.push_back({id, inv.id, std::chrono::steady_clock::now()});
    handed_.push_back(inv);
  }
  // Sending without the lock keeps a slow client from holding up the other connections.
  lock.unlock();
  return send_all(fd, invocation_reply(inv));
}

void ConcurrentApi::serve(int fd, int id) {
  std::string buf, head, body;
  while (read_request(fd, wake_fd_, buf, head, body)) {
    const std::size_t sp = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp + 1);
    const std::string method = head.substr(0, sp);
    std::string target = head.substr(sp + 1, sp2 - sp - 1);
    if (target.rfind(kPrefix, 0) == 0) target.erase(0, kPrefix.size());
    if (method == "GET" && target == "next") {
      if (!answer_poll(fd, id)) return;
      continue;
    }
    // A target of "abc/response", its prefix already removed, gives id "abc" and kind "response".
    // Without a slash the whole target becomes the id and the kind is empty.
    const std::size_t slash = target.rfind('/');
    ApiReport report;
    report.id = target.substr(0, slash);
    report.kind = slash == std::string::npos ? "" : target.substr(slash + 1);
    report.body = body;
    report.connection = id;
    report.at = std::chrono::steady_clock::now();
    bool reset = false;
    int status = 202;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (endless_) {
        ++counted_;
      } else {
        auto it = std::find_if(handed_.begin(), handed_.end(),
                               [&](const ApiInvocation& i) { return i.id == report.id; });
        // An unknown id keeps the defaults and is answered 202. The entry is erased on its first
        // report, so a repeated report gets the defaults too.
        if (it != handed_.end()) {
          reset = it->reset_on_report;
          status = it->report_status;
          handed_.erase(it);
        }
        // A report refused with another status is still recorded; one marked for reset is not.
        if (!reset) reports_.push_back(report);
      }
      cv_.notify_all();
    }
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (status != 202) {
      const std::string body = "{\"errorType\":\"Runtime.Refused\"}";
      if (!send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body)) {
        return;
      }
      // A refusal leaves the connection open for further requests.
      continue;
    }
    if (!send_all(fd, kAccepted)) return;
  }
}

bool ConcurrentApi::wait_reports(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // False means the time ran out with fewer than n reports; more than n also satisfies the wait.
  return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
}

bool ConcurrentApi::wait_waiting(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
}

std::vector<ApiReport> ConcurrentApi::reports() const {
  // The lock covers the copy, which the caller can then read while workers go on appending.
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

std::vector<ApiPoll> ConcurrentApi::polls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return polls_;
}

std::size_t ConcurrentApi::most_waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return most_waiting_;
}

int ConcurrentApi::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

}  // namespace test_support
