// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by mutexes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "tools/local_invoke/http_endpoint.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "tools/local_invoke/private_sockets.h"
#include "tools/local_invoke/request_head.h"
#include "tools/local_invoke/request_origin.h"

namespace local_invoke {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using function_service::Status;
using tcp = asio::ip::tcp;
using Clock = ClientConnection::Clock;

// A refused body is read through up to this much, so the caller sees the reply, not a reset.
constexpr std::size_t kMaxDrained = 64 << 20;

// Reads away a body that will not be used. It empties the whole buffer, including bytes that may
// belong to a following request, so the connection has to be closed after the reply.
void discard(ClientConnection& connection, boost::beast::flat_buffer& buffer, std::uint64_t size) {
  if (size > kMaxDrained) return;
  // With a size of 100000 and 4096 bytes buffered, 95904 are left to read. The min keeps the
  // unsigned subtraction from wrapping when the buffer holds more than the body.
  std::uint64_t left = size - std::min<std::uint64_t>(size, buffer.size());
  buffer.consume(buffer.size());
  char scratch[65536];
  boost::system::error_code ec;
  while (left > 0 && !ec) {
    left -= connection.read_some(
        asio::buffer(scratch, std::min<std::uint64_t>(left, sizeof scratch)), ec);
  }
}

// A reply to HEAD is its head alone.
bool send(ClientConnection& connection, Response& res, bool head_only) {
  boost::system::error_code ec;
  // Done for HEAD as well, so its Content-Length tells the size of the body that is left out.
  res.prepare_payload();
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    http::write_header(connection, serializer, ec);
  } else {
    http::write(connection, res, ec);
  }
  return !ec;
}

// A route names the function in its path; a streamed one is answered with an event stream.
struct Route {
  std::string_view prefix, suffix;  // the path around the function's name
  bool streamed;
};

// Each connection is a thread and a descriptor: a bound well within the machine's threads, and
// below the descriptor limit with room for every instance's descriptors and the tool's own.
std::size_t default_bound(int concurrency) {
  constexpr long kMost = 4096;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  // Signed arithmetic, as the difference may fall below zero before the clamp. A limit of 1024
  // with concurrency 1 gives 1024 - 80 = 944; a limit of 256 with concurrency 20 gives -128, which
  // is raised to 16.
  const long reserve = 64 + 16L * concurrency;
  return static_cast<std::size_t>(
      std::clamp(static_cast<long>(limit.rlim_cur) - reserve, 16L, kMost));
}

}  // namespace

HttpEndpoint::HttpEndpoint(const Options& options, InvokeApi& api, FunctionUrlApi& urls,
                           Report& report)
    : options_(options),
      api_(api),
      urls_(urls),
      table_(options.max_connections > 0 ? static_cast<std::size_t>(options.max_connections)
                                         : default_bound(options.concurrency),
             [&report](const std::string& line) { report.say(line); }) {}

std::string HttpEndpoint::url() const {
  const std::string host =
      address_.is_v6() ? "[" + address_.to_string() + "]" : address_.to_string();
  return "http://" + host + ":" + std::to_string(port_);
}

Status HttpEndpoint::listen() {
  boost::system::error_code ec;
  const std::string& host = options_.serve->host;
  if (host == "localhost") {
    // Fixed to the IPv4 loopback address without a lookup, so the machine's name resolution has no
    // say in it.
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
  listen_privately(acceptor_, at, true, ec);
  if (ec) {
    return Status::error("cannot listen on " + host + ":" + std::to_string(options_.serve->port) +
                         ": " + ec.message());
  }
  // Read back from the socket, because with port 0 the system picks the port; url() and the origin
  // check use this one.
  port_ = acceptor_.local_endpoint().port();
  return Status();
}

void HttpEndpoint::start() {
  // The thread is detached and its loop has no exit, so the endpoint must live as long as the
  // process does.
  std::thread([this] { accept_loop(); }).detach();
}

// A routed request from its route to its reply's last byte.
class HttpEndpoint::Answering {
 public:
  explicit Answering(HttpEndpoint& endpoint) : endpoint_(endpoint) {
    std::lock_guard<std::mutex> lock(endpoint_.answering_mu_);
    ++endpoint_.answering_;
  }
  // Runs on each way out of the request's scope, a failed send included, so the count cannot stay
  // above zero for a caller that went away.
  ~Answering() {
    std::lock_guard<std::mutex> lock(endpoint_.answering_mu_);
    if (--endpoint_.answering_ == 0) endpoint_.answered_.notify_all();
  }

 private:
  HttpEndpoint& endpoint_;
};

void HttpEndpoint::wait_for_answers(std::chrono::steady_clock::duration bound) {
  std::unique_lock<std::mutex> lock(answering_mu_);
  // The predicate covers both a count already at zero and a spurious wakeup. On reaching `bound`
  // it simply returns, with replies possibly still being written.
  answered_.wait_for(lock, bound, [this] { return answering_ == 0; });
}

void HttpEndpoint::accept_loop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    accept_privately(acceptor_, socket, ec);
    if (ec) {
      // Keeps a lasting failure, such as having no descriptors left, from turning the loop into a
      // busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Decided on the accepting thread and carried into the lambda. A connection without room still
    // gets a thread, but only to be told 503 and closed.
    const bool room = table_.make_room();
    auto connection =
        std::make_unique<ClientConnection>(std::move(socket), table_, options_.idle_timeout);
    // The lambda owns the connection, so it is destroyed when its thread is done. The capture is
    // move-only, and thus the lambda has to be moved into the thread.
    auto serve = [this, room, c = std::move(connection)]() mutable {
      if (room) {
        serve_connection(*c);
      } else {
        refuse(*c, http::status::service_unavailable, "ServiceException",
               "every one of the " + std::to_string(table_.bound()) +
                   " connections the endpoint keeps open is in use; try again",
               "Service");
      }
    };
    try {
      std::thread(std::move(serve)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is closed with the lambda, and the endpoint lives.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void HttpEndpoint::refuse(ClientConnection& connection, http::status status, std::string_view type,
                          const std::string& message, const char* kind, const Request& req) {
  // `req` supplies the method, which decides whether a body is sent. The default empty request is
  // not a HEAD, so its reply is a full one.
  Response res = api_.error(req, status, type, message, kind);
  res.keep_alive(false);
  send(connection, res, req.method() == http::verb::head);
  connection.finish();
}

void HttpEndpoint::serve_connection(ClientConnection& connection) {
  // Lives across requests, since a read may already have taken in the start of the next one; the
  // parser is new for each.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // The connection stays marked idle while head and body are read and the origin is checked,
    // until idle(false) just before routing.
    connection.idle(true);
    http::request_parser<http::string_body> parser;
    // The limit would fail the head of a large request before it could be answered.
    parser.body_limit(boost::none);
    HeadRead read = read_request_head(connection, buffer, Clock::now() + options_.idle_timeout,
                                      options_.header_timeout, parser);
    if (read.kind == HeadRead::Kind::kGone) return;
    if (read.kind == HeadRead::Kind::kRefused) {
      Request req(parser.is_header_done() ? parser.get().method() : http::verb::unknown,
                  parser.is_header_done() ? parser.get().target() : "", 11);
      // The constructor takes only the verb, and a method Beast does not know has none, so its
      // text is copied separately.
      if (parser.is_header_done()) req.method_string(parser.get().method_string());
      return refuse(connection, read.status, "BadRequestException", read.message, "User", req);
    }
    // A reference into the parser, not to be used once parser.release() has moved the message out.
    // That is why head_only is copied now.
    const auto& head = parser.get();
    const bool head_only = head.method() == http::verb::head;
    // A body may take as long as it makes progress.
    connection.read_deadline(Clock::time_point::max(), true);
    if (parser.content_length() && *parser.content_length() > kMaxPayload) {
      // Read what was sent before answering, so the caller sees the answer.
      if (!boost::beast::iequals(head[http::field::expect], "100-continue")) {
        discard(connection, buffer, *parser.content_length());
      }
      Response res = api_.too_large(head);
      res.keep_alive(false);
      send(connection, res, head_only);
      return;
    }
    parser.body_limit(kMaxPayload);  // for a chunked body
    boost::system::error_code ec;
    // Sent only after the declared length has passed the check above, so a body known to be too
    // large is never asked for.
    if (boost::beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on(http::status::continue_, 11);
      http::write(connection, go_on, ec);
      if (ec) return;
    }
    http::read(connection, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      Response res = api_.too_large(head);
      res.keep_alive(false);
      send(connection, res, head_only);
      return;
    }
    // The table closed the connection during the read, so there is no one left to answer.
    if (ec && connection.closed_by_table()) return;
    if (ec) {
      // The body is incomplete, so the message is not released from the parser; a request with
      // just the method and target is enough for the error reply.
      Request req(head.method(), read.target, 11);
      req.method_string(head.method_string());
      if (ec == boost::beast::error::timeout) {
        return refuse(connection, http::status::request_timeout, "BadRequestException",
                      "the request body stopped coming", "User", req);
      }
      if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
        return refuse(connection, http::status::bad_request, "BadRequestException",
                      "the request ended before its body did", "User", req);
      }
      // Compares categories, not codes: Beast's HTTP errors share one, so any malformed body is
      // answered with a 400. The body limit and early end belong to it too and must be tested
      // first to get their own replies. Other errors, such as a reset, end the connection without
      // a reply.
      if (ec.category() == make_error_code(http::error::bad_chunk).category()) {
        return refuse(connection, http::status::bad_request, "BadRequestException",
                      "malformed request body: " + ec.message(), "User", req);
      }
      return;
    }
    Request req = parser.release();
    // Routing and error messages work on the target that read_request_head returned.
    req.target(read.target);
    // Checked before routing, so a foreign request never reaches the function. Its body has been
    // read in full, so the connection can be kept for another request.
    if (std::string why = foreign_request(req, read.authority, port_, options_.allow_remote);
        !why.empty()) {
      Response res = api_.error(req, http::status::forbidden, "AccessDeniedException", why);
      res.keep_alive(req.keep_alive());
      if (!send(connection, res, head_only) || !res.keep_alive()) return;
      continue;
    }
    connection.idle(false);
    // Lives to the end of this round of the loop, past the send below, so wait_for_answers() also
    // waits for the reply to be written and not only for the route.
    Answering answering(*this);
    std::optional<Response> res = route(req, connection);
    if (!res) {  // the route wrote its reply itself
      // A streamed reply marks its own end with the last chunk, so the connection can carry
      // another request.
      if (!req.keep_alive()) return;
      continue;
    }
    res->keep_alive(req.keep_alive());
    if (!send(connection, *res, head_only) || !res->keep_alive()) return;
  }
}

std::optional<Response> HttpEndpoint::route(const Request& req, ClientConnection& connection) {
  static constexpr Route kRoutes[] = {
      {"/2015-03-31/functions/", "/invocations", false},
      {"/2021-11-15/functions/", "/response-streaming-invocations", true},
  };
  // Matched on the raw target, before any decoding, so the function gets its path as the caller
  // wrote it.
  if (req.target().starts_with(kFunctionUrlPrefix)) return urls_.serve(req, connection);
  // A target not in origin form, such as "*", fails to parse and ends in the 404 below.
  auto parsed = boost::urls::parse_origin_form(req.target());
  if (parsed) {
    // Decoding lets a caller escape the colons of an ARN as %3A.
    const std::string path = parsed->path();  // percent-decoded
    for (const Route& r : kRoutes) {
      // The length test rules out an empty name and a prefix and suffix that overlap.
      // "/2015-03-31/functions/invocations" has 33 characters and matches both ends by sharing a
      // slash, but 22 + 12 = 34 are needed before any name.
      if (path.size() <= r.prefix.size() + r.suffix.size() || !path.starts_with(r.prefix) ||
          !path.ends_with(r.suffix)) {
        continue;
      }
      std::string_view name(path);
      name = name.substr(r.prefix.size(), name.size() - r.prefix.size() - r.suffix.size());
      // The path is decoded by now, so a name with an escaped slash is turned away here as well.
      if (name.find('/') != std::string_view::npos) continue;
      // Tested only once the path has matched, so a wrong method on a known route is a 405, while
      // an unknown path is a 404 whatever the method.
      if (req.method() != http::verb::post) {
        Response res =
            api_.error(req, http::status::method_not_allowed, "UnknownOperationException",
                       "Unknown operation: " + std::string(req.method_string()) + " " + path);
        res.set(http::field::allow, "POST");
        return res;
      }
      return api_.invoke(req, name, connection, r.streamed);
    }
  }
  return api_.error(
      req, http::status::not_found, "UnknownOperationException",
      "Unknown operation: " + std::string(req.method_string()) + " " + std::string(req.target()));
}

}  // namespace local_invoke
