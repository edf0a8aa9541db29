// ScriptedServer: an HTTP/1.1 test server on 127.0.0.1 (kernel-chosen port) that answers from a
// script. Each step is taken by the next request to arrive, on whatever connection, and either
// sends raw bytes chosen by the test or misbehaves (closes, resets, cuts the request short, holds
// the reply until released). Every request is recorded. It also serves as a forwarding-proxy
// stand-in: absolute-form targets are simply recorded as sent.
// Runs on its own threads (one acceptor, one per connection); every wait has a time-out, and
// the destructor closes every connection, so no test hangs on it forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 <status> <reason>\r\n" + headers + "\r\n" + body. Content-Length is added unless
// the headers carry Content-Length or Transfer-Encoding.
std::string reply(int status, const Headers& headers = {}, std::string_view body = {});

// `data` compressed as a gzip stream (for replies with "Content-Encoding: gzip").
std::string gzip(std::string_view data);

struct Step {
  enum class Kind {
    kReply,       // read the whole request, send `bytes` in one write
    kClose,       // read the whole request, close without answering
    kReset,       // read the whole request, reset the connection (SO_LINGER 0)
    kCloseAfter,  // read `cut_after` bytes of the request (or all it sent), then close
    kResetAfter,  // read `cut_after` bytes of the request (or all it sent), then reset
    kReplyEarly,  // read `cut_after` bytes of the request, send `bytes`, then read and drop the
                  // rest until the peer closes
  };

  static Step Reply(std::string raw) { return Step(Kind::kReply, std::move(raw)); }
  static Step Reply(int status, const Headers& headers = {}, std::string_view body = {}) {
    return Reply(reply(status, headers, body));
  }
  static Step Close() { return Step(Kind::kClose); }
  static Step Reset() { return Step(Kind::kReset); }
  static Step CloseAfter(std::size_t n) { return Step(Kind::kCloseAfter, {}, n); }
  static Step ResetAfter(std::size_t n) { return Step(Kind::kResetAfter, {}, n); }
  // The answer before the request is over, as RFC 9112 9.5 allows; the request is recorded as
  // far as it had come.
  static Step ReplyEarly(std::size_t after, std::string raw) {
    return Step(Kind::kReplyEarly, std::move(raw), after);
  }

  // After the reply: close the connection (whatever the reply said).
  Step& then_close() {
    close_after_reply = true;
    return *this;
  }
  // After the reply: these bytes, in the same write, as if unsolicited on the idle connection.
  Step& then_send(std::string unsolicited) {
    after_reply = std::move(unsolicited);
    return *this;
  }
  // The action waits until the test calls release() (or the server stops, or the hold times
  // out, which closes the connection without answering).
  Step& held() {
    hold = true;
    return *this;
  }

  Kind kind = Kind::kReply;
  std::string bytes;
  std::size_t cut_after = 0;
  bool close_after_reply = false;
  std::string after_reply;
  bool hold = false;

 private:
  explicit Step(Kind k, std::string b = {}, std::size_t n = 0)
      : kind(k), bytes(std::move(b)), cut_after(n) {}
};

struct RecordedRequest {
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  std::string method;
  std::string target;               // as on the request line (absolute form through a proxy)
  std::string version;              // "HTTP/1.1"
  Headers headers;                  // in order, names as sent
  std::string body;                 // a chunked body joined, without its framing
  std::vector<std::string> chunks;  // a chunked body's chunks, in order
  Headers trailers;                 // the fields after a chunked body's last chunk
  std::string raw;        // every byte of the request as received (partial for kCloseAfter)
  int reads = 0;          // recv calls that delivered the request's bytes
  bool complete = false;  // head and Content-Length (or chunked) body all arrived

  // First value of the header named `name` in any letter case; empty when missing.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script = {});
  ~ScriptedServer();  // stops: closes the listener and every connection, joins the threads
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // "http://127.0.0.1:<port>" + path
  std::string url(std::string_view path = "/") const;

  // Appends steps to the script (safe while running).
  void add(Step step);
  void add(std::vector<Step> steps);
  // The answer to requests that arrive when the script is used up; by default a 500 reply with
  // "Connection: close" whose body says so. Such requests count in unscripted().
  void set_fallback(Step step);

  // Lets the oldest held step (held now or later) go on.
  void release();

  // Waits until at least `n` requests have been recorded; false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least `n` chunks of chunked request bodies have arrived, counted as each
  // one does (before its request ends); false on time-out.
  bool wait_for_chunks(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until connection `connection` (1-based) has been closed by either side.
  bool wait_closed(int connection, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<RecordedRequest> requests() const;
  RecordedRequest request(std::size_t index) const;  // empty record when out of range
  std::size_t request_count() const;
  int connections() const;         // accepted so far
  std::size_t unscripted() const;  // requests answered by the fallback
  std::size_t steps_left() const;

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> conn);
  bool next_step(Step& step, bool& fallback);
  bool wait_release(std::size_t ticket);
  void record(RecordedRequest r, bool fallback);
  void mark_closed(int id);
  void count_chunk();

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: readable once the server stops
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Step> script_;
  Step fallback_;
  std::size_t unscripted_ = 0;
  std::size_t holds_issued_ = 0;
  std::size_t releases_ = 0;
  std::size_t chunks_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<bool> closed_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace test_support
