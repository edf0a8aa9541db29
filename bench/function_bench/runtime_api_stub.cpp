/*
 * Plays the server side of the poll loop on one detached thread, telling a poll from a response by
 * the request's first byte alone. The constructor binds the port and builds the poll reply before
 * that thread starts. After that the caller steers it through atomics: allow() sets the budget
 * before a child polls, held() and release() bracket the last poll.
 */
#include "bench/function_bench/runtime_api_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/support/socket_bytes.h"

namespace function_bench {
namespace {

constexpr std::string_view kPayload = R"({"key":"value","n":[1,2,3],"nested":{"a":"b"}})";
constexpr std::string_view kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\n"
    "Date: Tue, 01 Oct 2024 12:00:00 GMT\r\nContent-Length: 16\r\n\r\n{\"status\":\"OK\"}\n";
constexpr std::string_view kRefused =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

int listen_loopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free port, which getsockname reads back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::abort();
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RuntimeApi::RuntimeApi() {
  listen_fd_ = listen_loopback(0, &port_);
  poll_reply_ =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Lambda-Runtime-Aws-Request-Id: 8476a536-e9f4-11e8-9739-2dfe598c3fcd\r\n"
      "Lambda-Runtime-Deadline-Ms: 4102444800000\r\n"
      "Lambda-Runtime-Invoked-Function-Arn: "
      "arn:aws:lambda:us-east-2:123456789012:function:custom-runtime\r\n"
      "Lambda-Runtime-Trace-Id: "
      "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1\r\n"
      "Date: Tue, 01 Oct 2024 12:00:00 GMT\r\nContent-Length: " +
      std::to_string(kPayload.size()) + "\r\n\r\n" + std::string(kPayload);
  // The thread never ends and uses this object's members, so the object must live as long as the
  // process.
  std::thread([this] { serve(); }).detach();
}

void RuntimeApi::serve() {
  bench_support::serve_one_by_one(listen_fd_, buf_, sizeof buf_, [this](char first) {
    if (first != 'G') return kAccepted;
    // fetch_sub returns the count before the decrement: after allow(2), polls see 2 and 1 and get
    // the event, the third sees 0 and is refused.
    return polls_left_.fetch_sub(1) > 0 ? std::string_view(poll_reply_) : refusal();
  });
}

std::string_view RuntimeApi::refusal() {
  held_.store(true);
  while (hold_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return kRefused;
}

}  // namespace function_bench
