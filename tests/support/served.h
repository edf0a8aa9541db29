// The local invoke tool serving (--serve) for end-to-end tests, stopped at the end of the scope
// (SIGTERM, then its end), its output read all the while so that it never waits on a full pipe;
// and the clients that speak to it: a raw TCP connection for HTTP byte by byte, and curl as a
// user runs it.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace test_support {

class Served {
 public:
  // `args` come after "--serve PORT"; port 0 lets the tool choose, as its output then says.
  // `env` adds to or replaces a bare PATH.
  explicit Served(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  int port = 0);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int port() const { return port_; }  // 0 when it did not come up
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int pid() const { return tool_->pid(); }
  // What the tool has written so far.
  std::string out() const;
  // Waits until the output holds `piece`, `times` times in all; false after half a minute or
  // once the output has ended without it.
  bool wait_for(const std::string& piece, int times = 1) const;
  // The pids of the functions the tool started so far.
  std::vector<int> function_pids() const;
  ProcessResult stop(int sig = SIGTERM);

 private:
  std::unique_ptr<Process> tool_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;  // more output came, or its end
  std::string out_;                       // guarded by mu_
  std::string err_;                       // guarded by mu_
  bool ended_ = false;                    // guarded by mu_
  std::thread reader_;                    // runs Process::read_to_end until the output ends
};

// The Invoke API's path for `function`.
std::string invoke_path(const std::string& function = "function");
// A whole POST of `body` to invoke_path() on 127.0.0.1:`port`.
std::string invoke_request(int port, const std::string& body = "{}");

class RawConnection {
 public:
  explicit RawConnection(int port);  // to 127.0.0.1
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // All of `bytes`; false when the peer is gone.
  bool send(std::string_view bytes);
  void shut_write();

  struct Reply {
    int status = 0;                              // 0: no whole head came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // One reply: its head, and its body by Content-Length unless `head_only` (a reply to HEAD).
  Reply read_reply(bool head_only = false);
  // Whether the peer closes the connection without sending anything more.
  bool closed();

 private:
  // Reads more into in_; false at the end, on an error or after a minute of silence.
  bool fill();

  int fd_ = -1;
  std::string in_;
};

// A reply as curl -i shows it: the final one, past a 100 Continue.
struct CurlReply {
  int status = 0;                                   // 0: no whole head came
  std::multimap<std::string, std::string> headers;  // names in lower case, each as often as sent
  std::string body;                                 // exactly as sent
  // The first value of the header `name` (lower case), or "(none)".
  std::string header(const std::string& name) const;
};

// Runs curl -s -S -i with `args` (a method, data, headers, ...) for `url`, `limit` at most.
CurlReply curl(const std::vector<std::string>& args, const std::string& url,
               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace test_support
