// A Runtime API on a loopback port, served by a thread of its own, that answers a set number
// of polls with one fixed event, accepts every response, then answers the next poll 500 so
// that the function exits.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace function_bench {

class RuntimeApi {
 public:
  RuntimeApi();
  RuntimeApi(const RuntimeApi&) = delete;
  RuntimeApi& operator=(const RuntimeApi&) = delete;

  // What AWS_LAMBDA_RUNTIME_API is set to.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next `n` polls are answered 200, the one after 500. With `hold`, that last poll waits
  // unanswered until release(), so the caller can look at the child while it still lives.
  void allow(int n, bool hold = false) {
    hold_.store(hold);
    held_.store(false);
    polls_left_.store(n);
  }
  bool held() const { return held_.load(); }
  void release() { hold_.store(false); }

 private:
  void serve();
  std::string_view refusal();

  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> hold_{false}, held_{false};
  std::string poll_reply_;
  std::atomic<int> polls_left_{0};
  char buf_[64 * 1024];
};

}  // namespace function_bench
