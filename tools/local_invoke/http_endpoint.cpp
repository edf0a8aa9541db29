#include "tools/local_invoke/http_endpoint.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by mutexes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <thread>

namespace local_invoke {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using function_service::Status;
using tcp = asio::ip::tcp;

// A refused body is read through up to this much, so the caller sees the reply, not a reset.
constexpr std::size_t kMaxDrained = 64 << 20;

void discard(tcp::socket& socket, boost::beast::flat_buffer& buffer, std::uint64_t size) {
  if (size > kMaxDrained) return;
  std::uint64_t left = size - std::min<std::uint64_t>(size, buffer.size());
  buffer.consume(buffer.size());
  char scratch[65536];
  boost::system::error_code ec;
  while (left > 0 && !ec) {
    left -=
        socket.read_some(asio::buffer(scratch, std::min<std::uint64_t>(left, sizeof scratch)), ec);
  }
}

bool send(tcp::socket& socket, Response& res) {
  boost::system::error_code ec;
  res.prepare_payload();
  http::write(socket, res, ec);
  return !ec;
}

// A route names the function in its path; a streamed one is answered with an event stream.
struct Route {
  std::string_view prefix, suffix;  // the path around the function's name
  bool streamed;
};

}  // namespace

std::string HttpEndpoint::url() const {
  const std::string host =
      address_.is_v6() ? "[" + address_.to_string() + "]" : address_.to_string();
  return "http://" + host + ":" + std::to_string(port_);
}

Status HttpEndpoint::listen() {
  boost::system::error_code ec;
  const std::string& host = options_.serve->host;
  if (host == "localhost") {
    address_ = asio::ip::make_address_v4("127.0.0.1");
  } else {
    address_ = asio::ip::make_address(host, ec);
    if (ec) {
      // A name: only with --allow-remote, which the options checked.
      tcp::resolver resolver(io_);
      auto found = resolver.resolve(host, "", ec);
      if (ec || found.empty()) {
        return Status::error("cannot resolve " + host + ": " +
                             (ec ? ec.message() : std::string("no address")));
      }
      address_ = found.begin()->endpoint().address();
    }
  }
  tcp::endpoint at(address_, static_cast<unsigned short>(options_.serve->port));
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Status::error("cannot listen on " + host + ":" + std::to_string(options_.serve->port) +
                         ": " + ec.message());
  }
  port_ = acceptor_.local_endpoint().port();
  return Status();
}

void HttpEndpoint::start() {
  std::thread([this] { accept_loop(); }).detach();
}

void HttpEndpoint::accept_loop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::thread([this, s = std::move(socket)]() mutable {
      serve_connection(std::move(s));
    }).detach();
  }
}

void HttpEndpoint::serve_connection(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    // The limit would fail the head of a large request before it could be answered.
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    const auto& head = parser.get();
    if (parser.content_length() && *parser.content_length() > kMaxPayload) {
      // Read what was sent before answering, so the caller sees the answer.
      if (!boost::beast::iequals(head[http::field::expect], "100-continue")) {
        discard(socket, buffer, *parser.content_length());
      }
      Response res = api_.too_large(head);
      res.keep_alive(false);
      send(socket, res);
      return;
    }
    parser.body_limit(kMaxPayload);  // for a chunked body
    if (boost::beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on(http::status::continue_, 11);
      http::write(socket, go_on, ec);
      if (ec) return;
    }
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      Response res = api_.too_large(head);
      res.keep_alive(false);
      send(socket, res);
      return;
    }
    if (ec) return;
    Request req = parser.release();
    std::optional<Response> res = route(req, socket);
    if (!res) {  // the route wrote its reply itself
      if (!req.keep_alive()) return;
      continue;
    }
    res->keep_alive(req.keep_alive());
    if (!send(socket, *res) || !res->keep_alive()) return;
  }
}

std::optional<Response> HttpEndpoint::route(const Request& req, tcp::socket& socket) {
  static constexpr Route kRoutes[] = {
      {"/2015-03-31/functions/", "/invocations", false},
      {"/2021-11-15/functions/", "/response-streaming-invocations", true},
  };
  auto parsed = boost::urls::parse_origin_form(req.target());
  if (parsed) {
    const std::string path = parsed->path();  // percent-decoded
    for (const Route& r : kRoutes) {
      if (path.size() <= r.prefix.size() + r.suffix.size() || !path.starts_with(r.prefix) ||
          !path.ends_with(r.suffix)) {
        continue;
      }
      std::string_view name(path);
      name = name.substr(r.prefix.size(), name.size() - r.prefix.size() - r.suffix.size());
      if (name.find('/') != std::string_view::npos) continue;
      if (req.method() != http::verb::post) {
        Response res =
            api_.error(req, http::status::method_not_allowed, "UnknownOperationException",
                       "Unknown operation: " + std::string(req.method_string()) + " " + path);
        res.set(http::field::allow, "POST");
        return res;
      }
      return api_.invoke(req, name, socket, r.streamed);
    }
  }
  return api_.error(
      req, http::status::not_found, "UnknownOperationException",
      "Unknown operation: " + std::string(req.method_string()) + " " + std::string(req.target()));
}

}  // namespace local_invoke
