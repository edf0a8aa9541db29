/*
 * Reads one request body by one of three routes, chosen from the head: chunk by chunk, whole when
 * its length is within kMaxResponse, or drained into a scratch buffer when it is longer. An
 * oversized body is still read to its end and is reported through too_large, not as a failure;
 * false means that the connection failed.
 */
#include "tools/local_invoke/runtime_api_body.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; a body is read by one thread.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/beast/http/read.hpp>
#include <string_view>
#include <utility>

namespace local_invoke {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;

// Each chunk is one piece: shown once whole, and passed on to the sink whole (in parts past
// kMaxPiece).
bool read_chunked(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
                  const PieceHooks& hooks, Body* body) {
  std::shared_ptr<PieceSink> sink;
  // Opened before the first chunk is read. While there is a sink, nothing is added to body->kept
  // and the size limit does not apply.
  if (body->streamed) sink = hooks.open();
  std::string part;  // of the chunk under way, not yet passed on
  std::string shown;
  std::uint64_t chunk_size = 0, total = 0;
  // The size is saved here because `remain` shrinks as a chunk arrives in several reads.
  auto on_header = [&](std::uint64_t size, boost::beast::string_view, boost::system::error_code&) {
    shown.clear();
    chunk_size = size;
  };
  auto on_body = [&](std::uint64_t remain, boost::beast::string_view data,
                     boost::system::error_code&) -> std::size_t {
    const std::string_view bytes(data.data(), data.size());
    total += bytes.size();
    if (!sink && !body->too_large) {
      if (total > kMaxResponse) {
        body->too_large = true;
        body->kept = std::string();
      } else {
        body->kept += bytes;
      }
    }
    if (body->streamed) {
      if (shown.size() < kShownBytes) shown += bytes.substr(0, kShownBytes - shown.size());
      if (sink) {
        for (std::string_view rest = bytes; !rest.empty();) {
          // `part` is emptied as soon as it is full, so `take` is at least 1 and the loop ends. A
          // chunk 10 bytes over kMaxPiece goes out as one full part and one of 10 bytes.
          const std::size_t take = std::min(rest.size(), kMaxPiece - part.size());
          part += rest.substr(0, take);
          rest.remove_prefix(take);
          if (part.size() == kMaxPiece) sink->bytes(std::exchange(part, std::string()));
        }
        // `remain` includes the bytes at hand, so equality marks the end of the chunk.
        if (remain == bytes.size() && !part.empty())
          sink->bytes(std::exchange(part, std::string()));
      }
      if (remain == bytes.size()) hooks.piece(shown, chunk_size);
    }
    return bytes.size();
  };
  // The parser refers to these callbacks without copying them, so they are named locals that live
  // until the loop is done.
  parser.on_chunk_header(on_header);
  parser.on_chunk_body(on_body);
  while (!parser.is_done()) {
    boost::system::error_code ec;
    http::read_some(socket, buffer, parser, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace

bool read_body(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
               const PieceHooks& hooks, Body* body) {
  const auto& head = parser.get();
  body->streamed = head.method() == http::verb::post &&
                   head["Lambda-Runtime-Function-Response-Mode"] == "streaming";
  boost::system::error_code ec;
  if (parser.chunked()) return read_chunked(socket, buffer, parser, hooks, body);
  const std::uint64_t length = parser.content_length().value_or(0);
  if (length <= kMaxResponse) {
    http::read(socket, buffer, parser, ec);
    if (ec) return false;
    body->kept = std::move(parser.get().body());
    if (body->streamed && !body->kept.empty()) {
      // Sent whole: one piece.
      if (std::shared_ptr<PieceSink> sink = hooks.open()) sink->bytes(body->kept);
      hooks.piece(body->kept, body->kept.size());
    }
    return true;
  }
  body->too_large = true;
  // Part of the body may have come in with the head: a length of 10000000 with 1500 bytes buffered
  // would leave 9998500 to read.
  std::uint64_t left = length - std::min<std::uint64_t>(length, buffer.size());
  buffer.consume(buffer.size());
  char scratch[65536];
  while (left > 0) {
    const std::size_t got =
        socket.read_some(asio::buffer(scratch, std::min<std::uint64_t>(left, sizeof scratch)), ec);
    if (ec) return false;
    left -= got;
  }
  return true;
}

}  // namespace local_invoke
