// Reads the body of a request the function sent to the Runtime API port: kept whole up to
// kMaxResponse, read through and dropped past that. A streamed response is passed on as it
// arrives, each chunk one piece, to the invocation's sink and to what the tool shows.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/local_invoke/side.h"

namespace local_invoke {

// How much of a streamed piece is shown.
constexpr std::size_t kShownBytes = 4096;

// A request's body as it was read: its first kMaxResponse bytes, or none past that.
struct Body {
  std::string kept;
  bool too_large = false;
  bool streamed = false;  // the function's streaming mode
};

// What becomes of a streamed response while it is read.
struct PieceHooks {
  // It begins: the sink its bytes go to, null for none. Then the bytes are kept for the
  // outcome only when there is no sink.
  std::function<std::shared_ptr<PieceSink>()> open;
  // One whole chunk of `size` bytes, its first kShownBytes in `shown`.
  std::function<void(const std::string& shown, std::uint64_t size)> piece;
};

// False when the connection failed. REQUIRES: `parser` has read the head.
bool read_body(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
               boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
               const PieceHooks& hooks, Body* body);

}  // namespace local_invoke
