// A request's head read strictly, as RFC 9112 asks of a server: every line ended by CR LF, no
// folded lines, exactly one Host (HTTP/1.1), at most one Content-Length and never with
// Transfer-Encoding, chunked as the last and only transfer coding, a target in origin or
// absolute form, and bounds on the request line and the head. What fails gets the status to
// answer with, and the connection is then closed: after such a request the peer and the
// endpoint may disagree about where the next one begins.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "tools/local_invoke/client_connection.h"

namespace local_invoke {

constexpr std::size_t kMaxRequestLine = 8192;
constexpr std::size_t kMaxHead = 16384;

struct HeadRead {
  enum class Kind {
    kRequest,  // `parser` holds the head
    kGone,     // the peer closed, or stayed silent between requests: no answer
    kRefused,  // answer `status` with `message`, then close
  };
  Kind kind = Kind::kGone;
  boost::beast::http::status status{};
  std::string message;
  std::string authority;  // the absolute form's, else the Host header's ("" when none)
  std::string target;     // in origin form
};

// Waits for the next request until `idle_until`, then reads its head until `head_until`.
// REQUIRES: `parser` is fresh.
HeadRead read_request_head(
    ClientConnection& connection, boost::beast::flat_buffer& buffer,
    ClientConnection::Clock::time_point idle_until, ClientConnection::Clock::duration head_time,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

}  // namespace local_invoke
