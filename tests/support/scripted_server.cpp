/*
 * Accepts loopback connections on one thread and gives each its own worker, which reads requests,
 * takes one script step per request and acts on it. The script, the records, the counters and the
 * stop flag are shared under `mu_`, and changes that a waiter may look for are announced on `cv_`.
 * Blocking socket reads watch the `wake_fd_` eventfd as well, so one write to it ends them all. A
 * request is normally recorded before it is answered, so a client that has its reply can count on
 * finding the record.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/ascii.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any honest client on loopback, short enough that a broken test ends.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Bounds how long a held step waits for release(), apart from the time allowed for reading the
// request.
constexpr auto kHoldTimeout = std::chrono::seconds(30);

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Any other code still needs some reason text to keep the status line in its usual three-part
    // form.
    default:
      return "Status";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Waits until `fd` is readable, the server stops or `deadline` passes. 1 readable, 0 not.
int wait_readable(int fd, int wake_fd, std::optional<Clock::time_point> deadline) {
  // A null deadline waits without limit. Every pass works out the time left again, so
  // interruptions by signals do not extend the wait.
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return 0;
      // The cast drops fractions of a millisecond, so one is added to avoid waking early: 1.6 ms
      // left becomes 1, then a time-out of 2.
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return 0;
    // Stopping wins over data that is ready at the same moment. The eventfd is never read, so it
    // stays readable for every thread that polls it.
    if (fds[1].revents != 0) return 0;
    // Hang-up and error flags count as readable too; the recv that follows then reports the end or
    // the error.
    if (fds[0].revents != 0) return 1;
  }
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would kill the test process. Errors end the sending
// silently, since a client may well leave before its reply.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void reset_close(int fd) {
  // Lingering switched on with a time of zero makes close drop the connection with a reset rather
  // than an orderly end.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Parses the head in `raw` (ending at head_end, the index past "\r\n\r\n") into `r`.
void parse_head(std::string_view head, RecordedRequest& r) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  // The first and last spaces delimit the target, so "GET /a b HTTP/1.1" gives the target "/a b".
  // A line with fewer than two spaces goes whole into `method`, which keeps malformed or cut-off
  // requests visible to the test.
  if (sp1 != std::string_view::npos && sp2 != sp1) {
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
  } else {
    r.method = line;
  }
  // Without a line end the head is just a request line, and the header loop is skipped.
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon is kept as a name with an empty value rather than dropped.
      r.headers.emplace_back(std::string(h), "");
    } else {
      r.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(function_service::trim_blanks(h.substr(colon + 1))));
    }
  }
}

}  // namespace

std::string reply(int status, const Headers& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // A caller's own framing header is left alone, even if it disagrees with the body, so a test can
  // build a misframed reply.
  bool framed = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) framed = true;
    out += name + ": " + value + "\r\n";
  }
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The buffer is sized for the worst case, because a single deflate call with Z_FINISH has to end
  // the stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // `total_out` gives the real length; the stream is freed before the result is checked, so a
  // throw does not leak it.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// A missing header and one with an empty value both give an empty string; has_header() tells them
// apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

// The worker running serve() closes `fd`. `id` counts from 1, so its entry in `closed_` is at `id
// - 1`.
struct ScriptedServer::Connection {
  int fd = -1;
  int id = 0;
};

ScriptedServer::ScriptedServer(std::vector<Step> script)
    : script_(script.begin(), script.end()),
      fallback_(
          Step::Reply(reply(500, {{"Connection", "close"}}, "no script step left")).then_close()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("bind/listen: ") + strerror(errno));
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The eventfd must exist before the acceptor starts, as that thread polls it at once. The socket
  // is already listening, so clients can connect as soon as the constructor returns.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    // The flag is set under the lock so that a thread checking it in a `cv_` wait cannot miss the
    // notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The acceptor goes first: once it has ended, no new worker can be added to `workers_`.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out and joined without the lock, because a finishing worker needs
    // `mu_` to record its request and mark its connection closed. The descriptors are closed last,
    // when nothing polls them any more.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string ScriptedServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://" + address() + std::string(path);
}

void ScriptedServer::add(Step step) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(step));
}

void ScriptedServer::add(std::vector<Step> steps) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : steps) script_.push_back(std::move(s));
}

void ScriptedServer::set_fallback(Step step) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(step);
}

void ScriptedServer::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

bool ScriptedServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count may already be reached on entry, in which case this returns at once.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool ScriptedServer::wait_for_chunks(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return chunks_ >= n; });
}

void ScriptedServer::count_chunk() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++chunks_;
  }
  cv_.notify_all();
}

bool ScriptedServer::wait_closed(int connection, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // The range check lets a test wait for a connection that has not been accepted yet; until then
    // the condition is simply false.
    return connection >= 1 && static_cast<std::size_t>(connection) <= closed_.size() &&
           closed_[connection - 1];
  });
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the caller can go through it while workers add more records.
  return requests_;
}

RecordedRequest ScriptedServer::request(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return index < requests_.size() ? requests_[index] : RecordedRequest{};
}

std::size_t ScriptedServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(conns_.size());
}

std::size_t ScriptedServer::unscripted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unscripted_;
}

std::size_t ScriptedServer::steps_left() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.size();
}

void ScriptedServer::accept_loop() {
  for (;;) {
    if (wait_readable(listen_fd_, wake_fd_, std::nullopt) == 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern one connection attempt or an interrupted call, so accepting goes on;
      // others end the acceptor.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lock(mu_);
    // The server may have begun to stop after poll returned; the new connection is then closed
    // without a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(conn);
    closed_.push_back(false);
    // The id is set before the worker starts, since serve() copies it into each record.
    conn->id = static_cast<int>(conns_.size());
    workers_.emplace_back([this, conn] { serve(conn); });
  }
}

bool ScriptedServer::next_step(Step& step, bool& fallback) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!script_.empty()) {
    step = std::move(script_.front());
    script_.pop_front();
    fallback = false;
  } else {
    // The fallback is copied, not moved, because it may have to answer many requests.
    step = fallback_;
    fallback = true;
  }
  return true;
}

bool ScriptedServer::wait_release(std::size_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  // A hold with ticket 0 goes on once `releases_` is 1, ticket 1 once it is 2. Releases are
  // counted, so one made before its hold is not lost. Stopping and timing out both give false, and
  // serve() then closes without answering.
  bool released = cv_.wait_for(lock, kHoldTimeout, [&] { return stopping_ || releases_ > ticket; });
  return released && !stopping_;
}

void ScriptedServer::record(RecordedRequest r, bool fallback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fallback) ++unscripted_;
    // Records stand in the order in which requests finished being read, which can differ from
    // arrival order across connections.
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void ScriptedServer::mark_closed(int id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_[id - 1] = true;
  }
  cv_.notify_all();
}

void ScriptedServer::serve(std::shared_ptr<Connection> conn) {
  const int fd = conn->fd;
  std::string pending;  // bytes read beyond the previous request
  char buf[16384];
  enum class End { kPeer, kClose, kReset } end = End::kPeer;

  // Reads once into `pending`; false on EOF, error, stop or time-out.
  auto read_more = [&](std::optional<Clock::time_point> deadline, int& reads) {
    if (wait_readable(fd, wake_fd_, deadline) == 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    ++reads;
    return true;
  };

  for (;;) {
    RecordedRequest r;
    r.connection = conn->id;
    // No step is taken until the first bytes arrive, so an idle connection uses up none. A request
    // that came whole along with the one before it needs no recv and keeps `reads` at 0.
    if (pending.empty() && !read_more(std::nullopt, r.reads)) break;
    // Only a placeholder for next_step() to overwrite, as Step has no public default constructor.
    Step step = Step::Close();
    bool fallback = false;
    next_step(step, fallback);
    std::size_t ticket = 0;
    if (step.hold) {
      std::lock_guard<std::mutex> lock(mu_);
      // The ticket is drawn before the rest of the request is read, so a slow body does not change
      // its place among the holds.
      ticket = holds_issued_++;
    }
    // One deadline covers the head and a Content-Length body together; chunked bodies renew theirs
    // for each read.
    const auto deadline = Clock::now() + kRequestTimeout;

    if (step.kind == Step::Kind::kCloseAfter || step.kind == Step::Kind::kResetAfter ||
        step.kind == Step::Kind::kReplyEarly) {
      while (pending.size() < step.cut_after && read_more(deadline, r.reads)) {
      }
      // More may have arrived than asked for: with `cut_after` 10 and 40 bytes pending, `raw` gets
      // the first 10. With 0 it is empty, though the first bytes were still awaited above.
      std::size_t n = std::min(pending.size(), step.cut_after);
      r.raw = pending.substr(0, n);
      std::size_t head_end = r.raw.find("\r\n\r\n");
      // If the head's end was not reached, `head_end` is npos and the whole cut text is parsed.
      parse_head(std::string_view(r.raw).substr(0, head_end), r);
      if (step.kind == Step::Kind::kReplyEarly) {
        // Here the reply precedes the record, so once a test sees the request recorded, the
        // sending has been attempted.
        send_all(fd, step.bytes);
        record(std::move(r), fallback);
        // Closing with unread input can cause a reset that destroys the reply before the client
        // reads it, so the rest is drained first.
        int reads = 0;
        while (read_more(Clock::now() + kRequestTimeout, reads)) pending.clear();
        break;
      }
      record(std::move(r), fallback);
      if (step.hold && !wait_release(ticket)) break;
      // Shutting down the writing side sends an orderly end before close, which on unread bytes
      // might otherwise produce only a reset.
      if (step.kind == Step::Kind::kCloseAfter) {
        ::shutdown(fd, SHUT_WR);
        end = End::kClose;
      } else {
        end = End::kReset;
      }
      break;
    }

    // Whole head, then a Content-Length body.
    std::size_t head_end;
    bool got = true;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(deadline, r.reads)) {
        got = false;
        break;
      }
    }
    // The client left or stalled within the head: what came is recorded with `complete` false and
    // the connection is closed unanswered.
    if (!got) {
      r.raw = std::move(pending);
      parse_head(r.raw, r);
      record(std::move(r), fallback);
      break;
    }
    // Moves past the blank line, to the first byte of the body.
    head_end += 4;
    parse_head(std::string_view(pending).substr(0, head_end), r);
    std::size_t total = 0;
    if (r.header("Transfer-Encoding").find("chunked") != std::string::npos) {
      // Chunks are taken as they come; a body that streams for long has no overall deadline.
      std::size_t at = head_end;
      for (;;) {
        std::size_t eol;
        while ((eol = pending.find("\r\n", at)) == std::string::npos &&
               read_more(Clock::now() + kRequestTimeout, r.reads)) {
        }
        if (eol == std::string::npos) break;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension after
        // the size is ignored.
        const std::size_t size = std::strtoull(pending.c_str() + at, nullptr, 16);
        if (size == 0) {
          std::size_t end;
          while ((end = pending.find("\r\n", eol + 2)) == std::string::npos &&
                 read_more(Clock::now() + kRequestTimeout, r.reads)) {
          }
          if (end == std::string::npos) break;
          // With no trailers the blank line follows the zero chunk directly, so `end` equals `eol
          // + 2`. Otherwise the search is for the blank line after the last field.
          if (end != eol + 2) {
            while ((end = pending.find("\r\n\r\n", eol)) == std::string::npos &&
                   read_more(Clock::now() + kRequestTimeout, r.reads)) {
            }
            if (end == std::string::npos) break;
            RecordedRequest fields;
            // parse_head() takes the first line for a request line, so an empty one is put in
            // front of the trailer fields.
            parse_head("\r\n" + pending.substr(eol + 2, end + 2 - (eol + 2)), fields);
            r.trailers = std::move(fields.headers);
            // Steps from the last field's line end to the blank line, so that `end + 2` is the end
            // of the request in both cases.
            end += 2;
          }
          total = end + 2;
          r.complete = true;
          break;
        }
        const std::size_t data = eol + 2;
        // The 2 is for the line end after the data. For "5\r\nhello\r\n" the data starts 3 bytes
        // after `at`, and the next chunk 10 bytes after it.
        while (pending.size() < data + size + 2 &&
               read_more(Clock::now() + kRequestTimeout, r.reads)) {
        }
        if (pending.size() < data + size + 2) break;
        r.chunks.push_back(pending.substr(data, size));
        r.body += r.chunks.back();
        count_chunk();
        at = data + size + 2;
      }
      // A body that broke off keeps all received bytes in `raw`, but only whole chunks in `body`.
      if (!r.complete) total = pending.size();
      r.raw = pending.substr(0, total);
    } else {
      std::size_t length = 0;
      std::string cl = r.header("Content-Length");
      if (!cl.empty()) length = std::strtoull(cl.c_str(), nullptr, 10);
      while (pending.size() < head_end + length && read_more(deadline, r.reads)) {
      }
      r.complete = pending.size() >= head_end + length;
      // With a 100-byte head, a length of 5 and 112 bytes pending, `total` is 105 and 7 bytes
      // remain for the next request. No Content-Length means no body.
      total = std::min(pending.size(), head_end + length);
      r.raw = pending.substr(0, total);
      r.body = pending.substr(head_end, total - head_end);
    }
    pending.erase(0, total);
    // Read before the record is moved away.
    const bool complete = r.complete;
    // Recording before the hold lets a test wait for the request, check the state and then call
    // release().
    record(std::move(r), fallback);
    if (!complete) break;

    if (step.hold && !wait_release(ticket)) {
      end = End::kClose;
      break;
    }
    if (step.kind == Step::Kind::kClose) {
      end = End::kClose;
      break;
    }
    if (step.kind == Step::Kind::kReset) {
      end = End::kReset;
      break;
    }
    // Joined into one string so that both parts go to the same send call.
    send_all(fd, step.bytes + step.after_reply);
    if (step.close_after_reply) {
      end = End::kClose;
      break;
    }
  }

  if (end == End::kReset) {
    reset_close(fd);
  } else {
    ::close(fd);
  }
  // Marked only after the descriptor is closed, so wait_closed() does not return true too early.
  mark_closed(conn->id);
}

}  // namespace test_support
