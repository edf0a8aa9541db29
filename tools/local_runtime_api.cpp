// A local stand-in for AWS Lambda's Runtime API, for trying the function by hand:
//
//   local_runtime_api [PORT [COUNT [EVENT]]]     (defaults: 9001, 3, "{}"; PORT 0 picks one)
//
// Listens on 127.0.0.1:PORT, hands out COUNT invocations carrying EVENT to GET .../next, accepts
// each outcome posted to .../response or .../error with 202 and prints it, then exits 0 once the
// last outcome is in. Its first line says where it listens ("listening on 127.0.0.1:PORT").
// HTTP/1.1 with keep-alive; one thread per connection, as a runtime may open a new one at any
// time.
#include <unistd.h>

// g++ warns that ThreadSanitizer does not see Asio's fences; this tool shares state only under
// its mutex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kPrefix = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kArn = "arn:aws:lambda:us-east-1:000000000000:function:hello-world";

struct Invocations {
  std::mutex mu;
  int count = 3;
  std::string event = "{}";
  int handed_out = 0;
  int outcomes = 0;
};

Invocations state;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string request_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills `res` for one request; false when the connection should end without an answer.
bool answer(const http::request<http::string_body>& req, http::response<http::string_body>& res,
            bool& last) {
  std::string_view target = req.target();
  res.version(11);
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::get && target == std::string(kPrefix) + "next") {
    std::lock_guard<std::mutex> lock(state.mu);
    // Nothing left to hand out: the runtime's poll gets no reply, as when the service goes away.
    if (state.handed_out == state.count) return false;
    std::string id = request_id(++state.handed_out);
    std::int64_t deadline = now_ms() + 3000;
    char trace[80];
    std::snprintf(trace, sizeof trace, "Root=1-%08llx-%024d;Sampled=0",
                  static_cast<unsigned long long>(deadline / 1000), state.handed_out);
    res.result(http::status::ok);
    res.set("Lambda-Runtime-Aws-Request-Id", id);
    res.set("Lambda-Runtime-Deadline-Ms", std::to_string(deadline));
    res.set("Lambda-Runtime-Invoked-Function-Arn", kArn);
    res.set("Lambda-Runtime-Trace-Id", trace);
    res.set(http::field::content_type, "application/json");
    res.body() = state.event;
    say("invocation " + id + ": sent");
    return true;
  }
  if (req.method() == http::verb::post && target.starts_with(kPrefix)) {
    std::string_view rest = target.substr(kPrefix.size());
    for (std::string_view kind : {"/response", "/error"}) {
      if (!rest.ends_with(kind)) continue;
      std::string_view id = rest.substr(0, rest.size() - kind.size());
      std::lock_guard<std::mutex> lock(state.mu);
      say("invocation " + std::string(id) + ": " + std::string(kind.substr(1)) + " " + req.body());
      last = ++state.outcomes == state.count;
      res.result(http::status::accepted);
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"status\":\"OK\"}";
      return true;
    }
  }
  res.result(http::status::not_found);
  res.set(http::field::content_type, "application/json");
  res.body() = "{\"errorMessage\":\"not found\",\"errorType\":\"InvalidRequestTarget\"}";
  return true;
}

void serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    http::response<http::string_body> res;
    bool last = false;
    if (!answer(req, res, last)) return;
    res.prepare_payload();
    http::write(socket, res, ec);
    if (last) {
      say("all " + std::to_string(state.count) + " invocations answered; exiting");
      _exit(0);  // other connections may still be open; nothing of theirs matters now
    }
    if (ec || !res.keep_alive()) return;
  }
}

bool parse_int(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 9001, count = 3;
  if (argc > 4 || (argc > 1 && !parse_int(argv[1], 0, 65535, port)) ||
      (argc > 2 && !parse_int(argv[2], 1, 1000000, count))) {
    std::fprintf(stderr, "usage: %s [PORT [COUNT [EVENT]]]\n", argv[0]);
    return 2;
  }
  state.count = static_cast<int>(count);
  if (argc > 3) state.event = argv[3];

  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld: %s\n", port, ec.message().c_str());
    return 1;
  }
  say("listening on 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + ", serving " +
      std::to_string(count) + " invocation(s)");
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      std::fprintf(stderr, "accept failed: %s\n", ec.message().c_str());
      return 1;
    }
    std::thread(serve, std::move(socket)).detach();
  }
}
