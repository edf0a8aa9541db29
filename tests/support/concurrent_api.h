// ConcurrentApi: a Runtime API on 127.0.0.1 that serves many pollers at once, as the service
// does on Lambda Managed Instances. A poll waits until an invocation is queued and, when the
// test asks, until a given number of polls wait at once (so a test proves they poll together);
// each report is recorded with the connection it came on and answered 202. Endless mode hands
// every poll the same invocation at once and only counts the reports, for benchmarks.
// One thread per connection; the destructor closes everything and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct ApiInvocation {
  std::string id;
  std::string body = "{}";
  std::string trace_id;
  std::int64_t deadline_ms = 4102444800000;  // 2100-01-01
  bool reset_on_report = false;              // the report's connection is reset, unanswered
  int report_status = 202;                   // the status its report is answered with
};

struct ApiReport {
  std::string id;
  std::string kind;  // "response" or "error"
  std::string body;
  int connection = 0;  // 1-based, in order of acceptance
  std::chrono::steady_clock::time_point at;
};

struct ApiPoll {
  int connection = 0;
  std::string id;  // the invocation it was given
  std::chrono::steady_clock::time_point handed_out;
};

class ConcurrentApi {
 public:
  ConcurrentApi();
  ~ConcurrentApi();
  ConcurrentApi(const ConcurrentApi&) = delete;
  ConcurrentApi& operator=(const ConcurrentApi&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"

  // No poll is answered until `n` polls have waited at the same time (once reached, it stays
  // open).
  void hold_until_waiting(std::size_t n);
  void add(ApiInvocation invocation);

  // Every poll gets `body` as invocation "<n>" at once; reports are only counted.
  void serve_endlessly(std::string body);
  std::uint64_t reports_counted() const;

  bool wait_reports(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_waiting(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<ApiReport> reports() const;
  std::vector<ApiPoll> polls() const;  // the polls answered, in order
  std::size_t most_waiting() const;    // the most polls that waited at once
  int connections() const;

 private:
  void accept_loop();
  void serve(int fd, int id);
  bool answer_poll(int fd, int id);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t gate_ = 0;
  bool gate_open_ = true;
  std::size_t waiting_ = 0;
  std::size_t most_waiting_ = 0;
  std::deque<ApiInvocation> queue_;
  std::vector<ApiInvocation> handed_;  // outstanding, by id
  bool endless_ = false;
  std::string endless_body_;
  std::uint64_t endless_next_ = 0;
  std::uint64_t counted_ = 0;
  std::vector<ApiReport> reports_;
  std::vector<ApiPoll> polls_;
  std::vector<int> fds_;
  int accepted_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace test_support
