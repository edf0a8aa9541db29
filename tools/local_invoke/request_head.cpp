/*
 * Reads the head of one HTTP/1.x request and decides whether it can be served. `read_request_head`
 * gathers bytes up to the blank line, checking line ends and sizes as they arrive, and then lets
 * Beast parse the complete head; `check_fields` applies the stricter rules and extracts authority
 * and target. The outcome is a request, a refusal with status and message, or a default HeadRead
 * when no answer is due. Body bytes that came along with the head stay in `buffer` for whoever
 * reads the body.
 */
#include "tools/local_invoke/request_head.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <string_view>

namespace local_invoke {

namespace {

namespace http = boost::beast::http;
using Kind = HeadRead::Kind;

HeadRead refused(http::status status, std::string message) {
  HeadRead r;
  r.kind = Kind::kRefused;
  r.status = status;
  r.message = std::move(message);
  return r;
}

// The view points into the buffer's memory. A later `prepare` or `consume` may move or drop those
// bytes, so it has to be taken anew after each.
std::string_view bytes_of(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// "HTTP/2.0" at the end of a request line whose major version is not 1.
bool names_another_major_version(std::string_view line) {
  const std::size_t at = line.rfind(' ');
  if (at == std::string_view::npos) return false;
  std::string_view v = line.substr(at + 1);
  // Only a well-formed version is matched: "HTTP/2.0" is, while "HTTP/x" is left for the parser to
  // refuse as malformed.
  return v.size() == 8 && v.starts_with("HTTP/") &&
         std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

// Line ends and folding in the raw head, which the parser would let by, from byte `from` on.
std::string raw_fault(std::string_view head, std::size_t from) {
  // The scan starts at `from` but looks one byte back, so callers pass the text from its beginning
  // and not just the new part. It must also end with a complete line, as a CR in last place counts
  // as a fault.
  for (std::size_t i = from; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
      return "a line of the request head ends in LF without CR";
    }
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) {
      return "a CR in the request head is not followed by LF";
    }
    if (head[i] == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return "a header line is folded or begins with white space";
    }
  }
  return "";
}

// Stricter than a number conversion: an empty value, "+5" and "5, 5" all fail.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks what the parser accepted but a server must not: returns the refusal or kRequest.
HeadRead check_fields(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  int hosts = 0, lengths = 0;
  bool coded = false;
  std::string host;
  std::vector<std::string> codings;
  for (const auto& field : req) {
    if (field.name() == http::field::host) {
      ++hosts;
      host = std::string(field.value());
    } else if (field.name() == http::field::content_length) {
      ++lengths;
      if (!all_digits(field.value()))
        return refused(http::status::bad_request, "invalid Content-Length");
    } else if (field.name() == http::field::transfer_encoding) {
      coded = true;
      for (auto coding : http::token_list(field.value())) {
        std::string lower(coding);
        // Coding names are compared without regard to case, so "Chunked" must match too. Several
        // Transfer-Encoding lines add up to one list in their order.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        codings.push_back(lower);
      }
    }
  }
  if (hosts > 1) return refused(http::status::bad_request, "more than one Host header");
  // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1. An HTTP/1.0 request
  // may do without Host, and its authority then stays empty unless the target names one.
  if (hosts == 0 && req.version() >= 11) {
    return refused(http::status::bad_request, "an HTTP/1.1 request needs a Host header");
  }
  if (lengths > 1) return refused(http::status::bad_request, "more than one Content-Length");
  if (coded) {
    // The two headers can put the end of the body in different places, and the next request on the
    // connection would then start at the wrong byte.
    if (lengths > 0) {
      return refused(http::status::bad_request, "Content-Length together with Transfer-Encoding");
    }
    if (req.version() < 11) {
      return refused(http::status::bad_request, "Transfer-Encoding in an HTTP/1.0 request");
    }
    // The test for an empty list comes first, because `back` on an empty vector is undefined.
    if (codings.empty() || codings.back() != "chunked") {
      return refused(http::status::bad_request,
                     "the last transfer coding is not chunked, so the body has no known end");
    }
    // "gzip, chunked" arrives here and gets 501 naming gzip; "chunked, chunked" gets 400. The
    // search leaves out the last element, already known to be chunked.
    if (codings.size() > 1) {
      const bool chunked_twice =
          std::find(codings.begin(), codings.end() - 1, "chunked") != codings.end() - 1;
      if (chunked_twice) return refused(http::status::bad_request, "chunked applied twice");
      return refused(http::status::not_implemented,
                     "transfer coding " + codings.front() + " is not supported, only chunked");
    }
  }
  HeadRead r;
  r.kind = Kind::kRequest;
  if (hosts == 1) {
    // Host is checked even when an absolute target replaces it below, so a bad one is refused in
    // either case.
    auto parsed = boost::urls::parse_authority(host);
    if (!parsed || parsed->has_userinfo() || parsed->host().empty()) {
      return refused(http::status::bad_request, "invalid Host header");
    }
    r.authority = host;
  }
  std::string_view target = req.target();
  if (target.starts_with("/")) {
    if (!boost::urls::parse_origin_form(target)) {
      return refused(http::status::bad_request, "invalid request target");
    }
    r.target = std::string(target);
  } else if (auto absolute = boost::urls::parse_absolute_uri(target);
             absolute && absolute->has_authority() &&
             boost::beast::iequals(absolute->scheme(), "http")) {
    // The target's authority stands instead of Host.
    r.authority = std::string(absolute->encoded_authority());
    // With no path and the query x=1 the target becomes "/?x=1", so it begins with a slash as in
    // the other form.
    r.target = std::string(absolute->encoded_path().empty() ? "/" : absolute->encoded_path());
    if (absolute->has_query()) {
      r.target += '?';
      r.target += absolute->encoded_query();
    }
  } else {
    return refused(http::status::bad_request, "invalid request target");
  }
  return r;
}

}  // namespace

HeadRead read_request_head(ClientConnection& connection, boost::beast::flat_buffer& buffer,
                           ClientConnection::Clock::time_point idle_until,
                           ClientConnection::Clock::duration head_time,
                           http::request_parser<http::string_body>& parser) {
  using Clock = ClientConnection::Clock;
  // Empty lines before a request are allowed, as some clients send one after a body.
  auto skip_empty_lines = [&] {
    std::string_view b = bytes_of(buffer);
    std::size_t n = 0;
    while (b.substr(n).starts_with("\r\n")) n += 2;
    buffer.consume(n);
  };
  skip_empty_lines();
  // Bytes left from an earlier read skip the idle wait, and the time for the head starts at once.
  if (buffer.size() == 0) {
    // Silence until the idle time-out, or the end, is no request: no answer either.
    connection.read_deadline(idle_until, false);
    boost::system::error_code ec;
    const std::size_t n = connection.read_some(buffer.prepare(8192), ec);
    buffer.commit(n);
    if (ec) return HeadRead();
  }
  // Set once for the whole head and not per read, so a client that sends slowly cannot extend it.
  connection.read_deadline(Clock::now() + head_time, false);
  std::size_t end = std::string_view::npos;
  // What earlier rounds looked at, so that a head sent a byte at a time costs no more to read
  // than one sent whole.
  std::size_t searched = 0, checked = 0, lines_end = 0;
  bool line_done = false;  // the request line is within its bound
  for (;;) {
    // Line ends may also come in only now, or in two halves. The offsets count from the buffer's
    // start, so they begin again at zero once bytes are removed.
    if (buffer.size() >= 2 && bytes_of(buffer).starts_with("\r\n")) {
      skip_empty_lines();
      searched = checked = lines_end = 0;
      line_done = false;
    }
    std::string_view b = bytes_of(buffer);
    end = b.find("\r\n\r\n", searched);
    if (const std::size_t lf = b.substr(searched).rfind('\n'); lf != std::string_view::npos) {
      lines_end = searched + lf + 1;
    }
    // The four-byte end may be split between reads, so the last three bytes are searched again:
    // after 100 bytes the next search starts at 97. Shorter buffers start at 0, as the unsigned
    // subtraction would wrap.
    searched = b.size() < 3 ? 0 : b.size() - 3;
    // The head, or the lines complete so far: a bare LF ends the head for some clients, who
    // then wait for an answer.
    const std::string_view lines =
        end != std::string_view::npos ? b.substr(0, end + 4) : b.substr(0, lines_end);
    // The text stops at a line end, so a CR still waiting for its LF is not judged yet, and a body
    // that begins with a space is not taken for folding.
    if (std::string fault = raw_fault(lines, checked); !fault.empty()) {
      return refused(http::status::bad_request, fault);
    }
    // A line end at the edge is looked at again: what follows it may be folding.
    checked = lines.empty() ? 0 : lines.size() - 1;
    if (end != std::string_view::npos) break;
    // Until a line is complete, everything buffered counts as the request line. With the first
    // complete line its own length is tested, and `line_done` spares later rounds that search.
    if (lines.empty() ? b.size() > kMaxRequestLine
                      : !line_done && (line_done = true, b.find('\n') > kMaxRequestLine)) {
      return refused(http::status::uri_too_long, "the request line is longer than " +
                                                     std::to_string(kMaxRequestLine) + " bytes");
    }
    if (b.size() > kMaxHead) {
      return refused(http::status::request_header_fields_too_large,
                     "the request head is longer than " + std::to_string(kMaxHead) + " bytes");
    }
    boost::system::error_code ec;
    const std::size_t n = connection.read_some(buffer.prepare(8192), ec);
    buffer.commit(n);
    // The client had begun to send, so it gets an answer, unlike one that stays silent while idle.
    if (ec == boost::beast::error::timeout) {
      return refused(http::status::request_timeout, "the request head did not arrive in time");
    }
    if (ec == boost::asio::error::eof) {
      // An end after nothing but empty lines is a normal close, not a broken request.
      if (buffer.size() == 0 || connection.closed_by_table()) return HeadRead();
      return refused(http::status::bad_request, "the request ended before its head did");
    }
    if (ec) return HeadRead();
  }
  std::string_view head = bytes_of(buffer).substr(0, end + 4);
  // The loop leaves before its own size test when one read brings both the excess bytes and the
  // blank line, so the size is tested again.
  if (head.size() > kMaxHead) {
    return refused(http::status::request_header_fields_too_large,
                   "the request head is longer than " + std::to_string(kMaxHead) + " bytes");
  }
  // Asked before parsing, so that another major version gets its own status and not the 400 for a
  // malformed head.
  if (names_another_major_version(head.substr(0, head.find("\r\n")))) {
    return refused(http::status::http_version_not_supported, "only HTTP/1.x is served");
  }
  // Set above kMaxHead, so that a head which passed the size test does not fail on the parser's
  // limit.
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead + 4));
  boost::system::error_code ec;
  // The whole head is buffered already, so this parses without waiting for the client and removes
  // the head from `buffer`.
  http::read_header(connection, buffer, parser, ec);
  if (ec) return refused(http::status::bad_request, "malformed request head: " + ec.message());
  return check_fields(parser);
}

}  // namespace local_invoke
