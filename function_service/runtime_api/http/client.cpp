// The exchange itself: request head, the resend rule, redirects, reading or draining the body.
// The chunked request, URL handling, the reply parser, the header store and the connection pool
// live in their own files beside this one.
#include "runtime_api/http/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <new>
#include <optional>

#include "base/ascii.h"
#include "base/quote.h"
#include "runtime_api/http/client_impl.h"
#include "runtime_api/http/redirect_rule.h"
#include "runtime_api/http/resend_rule.h"

namespace function_service {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// An unread body this small is read and dropped so the connection can serve again.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// Limits each wait for bytes while draining, not the drain as a whole; a server that stalls longer
// loses its connection instead of holding up the next request.
constexpr int kDrainWaitMs = 2000;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

void HttpClient::Impl::begin_exchange(HttpReply& reply) {
  // A chunked request left unfinished makes its connection useless.
  if (upload.under_way()) drop_active();
  upload.abandon();
  // The old reply must be finished while the parser still describes it; only then are the status
  // and headers cleared for the new exchange.
  finish_reply();
  state = State::kNone;
  reply.status_ = 0;
  data.status = 0;
  data.headers.clear();
  if (!env_read) {
    proxy = ProxyConfig::from_environment();
    env_read = true;
  }
}

// build_head copies these texts into the head as they stand, so they are checked before anything
// is built or dialed. The user agent is checked here because the constructor has no Status to
// return.
Status HttpClient::Impl::check_request(const HttpRequest& request) const {
  if (!is_token(request.method)) {
    return Status::error("invalid method " + quote(request.method));
  }
  if (!is_field_value(request.content_type) || !is_field_value(user_agent)) {
    return Status::error("invalid header value");
  }
  for (const HttpHeader& h : request.headers) {
    if (!is_token(h.name) || !is_field_value(h.value)) return Status::error("invalid header value");
  }
  return Status();
}

// Each pass aims at one URL and runs one exchange. The loop is left with a reply that is no
// redirect, or with one that keeps the request but names no location; end_head then opens that
// reply's body to the caller.
Status HttpClient::Impl::send(const HttpRequest& request, HttpReply& reply) {
  begin_exchange(reply);
  if (Status s = check_request(request); !s.ok()) return s;
  std::string_view method = request.method;
  std::string_view content_type = request.content_type;
  std::string_view body = request.body;
  bool has_body = request.has_body;
  std::string_view current = request.url;
  for (int redirects = 0;;) {
    Status s = aim(current);
    if (!s.ok()) return s;
    s = exchange(method, content_type, body, has_body, request.headers);
    if (!s.ok()) return s;
    const int code = data.status;
    if (!is_redirect(code)) break;
    std::string_view location = data.headers.get("Location");
    if (location.empty()) {
      if (redirect_keeps_request(code)) break;
      finish_reply();
      return Status::error(std::to_string(code) + " response missing location header");
    }
    // Counted before the test: with a limit of 3, two redirects would be followed and the third
    // redirect answer would fail the send.
    if (++redirects >= kMaxRedirects) {
      finish_reply();
      return Status::error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    // `current` may view url and `location` views the stored headers, so the new URL is built in
    // next_url and swapped in only once both have been read.
    s = resolve_location(current, location, next_url);
    finish_reply();
    if (!s.ok()) return s;
    url.swap(next_url);
    current = url;
    // The request is turned into one without a body, so its type and length must go too; otherwise
    // the next head would announce a body that is not sent.
    if (!redirect_keeps_request(code)) {
      if (method != "HEAD") method = "GET";
      content_type = {};
      body = {};
      has_body = false;
    }
  }
  return end_head(reply);
}

// Last step of both send and a chunked finish. Only a Content-Encoding of exactly gzip, in either
// case, is inflated; a body with another encoding reaches the caller as it came.
Status HttpClient::Impl::end_head(HttpReply& reply) {
  std::string_view encoding = trim_blanks(data.headers.get("Content-Encoding"));
  gzip = equals_ignoring_ascii_case(encoding, "gzip");
  start_body();
  state = State::kOpen;
  reply.status_ = data.status;
  return Status();
}

// The connection carries the key it was dialed for, which is how the pool finds it again. On
// failure `out` holds an unusable connection, so callers return at once.
Status HttpClient::Impl::dial(std::unique_ptr<KeptConnection>& out) {
  out = std::make_unique<KeptConnection>();
  out->key = key;
  const std::string& dial_host = via != nullptr ? via->host : target.host;
  const std::string& dial_port = via != nullptr ? via->port : target.port;
  return TcpConnection::dial(dial_host, dial_port, kDialTimeout, out->tcp);
}

Status HttpClient::Impl::aim(std::string_view url) {
  const std::size_t at = path_start(url);
  const std::string_view rest = url.substr(at);
  if (aimed && at > 0 && url.substr(0, at) == aimed_prefix && plain_path(rest)) {
    target.path.assign(rest.empty() ? std::string_view("/") : rest);
    return Status();
  }
  // Cleared before parsing, because a failure below can leave target half rewritten and the old
  // prefix must no longer vouch for it.
  aimed = false;
  Status s = parse_url(url, scratch, target);
  if (!s.ok()) return s;
  s = proxy.choose(target.host, target.port, &via);
  if (!s.ok()) return s;
  // The key names the endpoint the socket connects to, so requests to different servers through
  // one proxy can share a kept connection.
  key.assign(via != nullptr ? via->host : target.host);
  key += ':';
  key += via != nullptr ? via->port : target.port;
  aimed_prefix.assign(url.substr(0, at));
  aimed = true;
  return Status();
}

void HttpClient::Impl::build_head(std::string_view method, std::string_view content_type,
                                  std::span<const HttpHeader> headers, std::string_view framing) {
  head.assign(method);
  head += ' ';
  if (via != nullptr) {
    head += "http://";
    head += target.authority;
  }
  head += target.path;
  head += " HTTP/1.1\r\nHost: ";
  head += target.authority;
  head += "\r\nUser-Agent: ";
  head += user_agent;
  head += "\r\n";
  head += framing;
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\n";
  }
  for (const HttpHeader& h : headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "Accept-Encoding: gzip\r\n\r\n";
}

Status HttpClient::Impl::exchange(std::string_view method, std::string_view content_type,
                                  std::string_view body, bool has_body,
                                  std::span<const HttpHeader> headers) {
  Status s;
  char framing[48] = {};
  std::size_t framing_size = 0;
  if (has_body) {
    constexpr std::string_view kName = "Content-Length: ";
    std::copy(kName.begin(), kName.end(), framing);
    // The name takes 16 of the 48 bytes and 2 are held back for CR LF, leaving 30 for a number of
    // at most 20 digits. A 12-byte body gives "Content-Length: 12\r\n", 20 bytes.
    char* end =
        std::to_chars(framing + kName.size(), framing + sizeof framing - 2, body.size()).ptr;
    *end++ = '\r';
    *end++ = '\n';
    framing_size = static_cast<std::size_t>(end - framing);
  }
  build_head(method, content_type, headers, std::string_view(framing, framing_size));
  // Without a length line the server would take body bytes for the start of another request.
  if (!has_body) body = {};

  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may take a kept connection, so a resend goes out on a new one. For a
    // GET the pool may skip its idle check on a connection put back a moment ago; other methods
    // pay for the check.
    std::unique_ptr<KeptConnection> c = attempt == 0 ? pool.take(key, method == "GET") : nullptr;
    const bool reused = c != nullptr;
    if (!reused) {
      s = dial(c);
      if (!s.ok()) return s;
    }
    std::size_t written = 0;
    s = c->tcp->write(head, body, written);
    if (!s.ok()) {
      if (may_resend_after_write_failure(reused, method, written)) continue;
      return s;
    }
    active = std::move(c);
    bool got_bytes = false;
    s = read_head(&got_bytes);
    if (s.ok()) return s;
    active.reset();
    if (may_resend_after_read_failure(reused, method, got_bytes)) continue;
    return s;
  }
}

// Feeds the parser from the connection's buffer and reads the socket only when the parser can get
// no further. It stops at the end of the head or of the whole message. got_bytes, when given,
// turns true on the first bytes read, which the resend rule needs.
Status HttpClient::Impl::pump(bool header_only, bool* got_bytes, bool draining) {
  KeptConnection& c = *active;
  for (;;) {
    if (header_only ? parser->is_header_done() : parser->is_done()) return Status();
    if (c.buffer.size() > 0) {
      error_code ec;
      std::size_t used = parser->put_from(c.buffer, ec);
      c.buffer.consume(used);
      // This code stands for a refusal by the body's receiver, not for bad HTTP, so the stored
      // reason is returned in its place.
      if (ec == boost::system::errc::illegal_byte_sequence) return data.body_error;
      if (ec && ec != http::error::need_more) {
        std::string_view start(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
        start = start.substr(0, std::min(start.find("\r\n"), std::size_t{64}));
        return Status::error("malformed http response " + quote(start) + ": " + ec.message());
      }
      if (!ec && used > 0) continue;
    }
    if (draining && !c.tcp->wait_readable(kDrainWaitMs)) {
      return Status::error("gave up draining the reply body");
    }
    auto room = c.buffer.prepare(kReadChunk);
    std::size_t n = 0;
    Status s = c.tcp->read_some(static_cast<char*>(room.data()), room.size(), n);
    if (!s.ok()) return s;
    if (n == 0) {
      error_code ec;
      // A body with no stated length ends when the server closes, so end of input can complete the
      // message. Before the head is done it is an error.
      if (parser->is_header_done()) parser->put_eof(ec);
      if (!ec && parser->is_done()) return Status();
      return Status::error(parser->got_some() ? "unexpected EOF" : "EOF");
    }
    c.buffer.commit(n);
    if (got_bytes != nullptr) *got_bytes = true;
  }
}

Status HttpClient::Impl::read_head(bool* got_bytes) {
  for (;;) {
    // A parser handles one message, so each interim reply needs a fresh one. Bytes of the next
    // reply stay in the connection's buffer.
    parser.emplace(data);
    Status s = pump(true, got_bytes, false);
    if (!s.ok()) return s;
    // Interim replies (100 Continue and the like) precede the real one.
    if (data.status >= 100 && data.status < 200 && data.status != 101) continue;
    return s;
  }
}

// Settles who reads the body: a Content-Length body that is not yet complete goes to read_fixed,
// with fixed_left as its countdown; chunked bodies and those that end with the connection stay
// with the parser in pump.
void HttpClient::Impl::start_body() {
  body_done = parser->is_done();
  fixed = !body_done && !parser->chunked() && parser->content_length().has_value();
  fixed_left = fixed ? *parser->content_length() : 0;
}

// A Content-Length body goes from the socket straight into its destination; only what arrived
// with the header passes through the connection's buffer.
Status HttpClient::Impl::read_fixed(bool draining) {
  KeptConnection& c = *active;
  if (fixed_left > 0 && c.buffer.size() > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.buffer.size(), fixed_left));
    if (!data.take(std::string_view(static_cast<const char*>(c.buffer.data().data()), n))) {
      return data.body_error;
    }
    c.buffer.consume(n);
    fixed_left -= n;
  }
  if (data.mode == BodyMode::kPlain && fixed_left > 0) {
    std::string& out = *data.out;
    Status s = make_room(
        out, static_cast<std::size_t>(std::min<std::uint64_t>(fixed_left, kMaxBodyBytes)));
    if (!s.ok()) return s;
    std::size_t at = out.size();
    // The string is grown to its final size once and filled in place. With 300 of 1000 bytes
    // already taken from the buffer, `at` starts at 300. read_body has already refused lengths
    // above kMaxBodyBytes, which bounds this resize.
    out.resize(at + static_cast<std::size_t>(fixed_left));
    while (fixed_left > 0) {
      std::size_t n = 0;
      s = c.tcp->read_some(out.data() + at, static_cast<std::size_t>(fixed_left), n);
      if (s.ok() && n == 0) s = Status::error("unexpected EOF");
      if (!s.ok()) {
        // Cuts off the part that was never filled, so `out` holds only bytes that arrived.
        out.resize(at);
        return s;
      }
      at += n;
      fixed_left -= n;
    }
  }
  while (fixed_left > 0) {
    if (draining && !c.tcp->wait_readable(kDrainWaitMs)) {
      return Status::error("gave up draining the reply body");
    }
    auto room =
        c.buffer.prepare(static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, fixed_left)));
    std::size_t n = 0;
    Status s = c.tcp->read_some(static_cast<char*>(room.data()), room.size(), n);
    if (s.ok() && n == 0) s = Status::error("unexpected EOF");
    if (!s.ok()) return s;
    // The bytes are used straight from the prepared room and never committed, so the connection's
    // buffer stays empty.
    if (!data.take(std::string_view(static_cast<const char*>(room.data()), n))) {
      return data.body_error;
    }
    fixed_left -= n;
  }
  body_done = true;
  return Status();
}

// Reads what is left of the active reply's body in `mode`, then releases or drops the
// connection.
Status HttpClient::Impl::read_rest(BodyMode mode, std::string* out) {
  data.out = out;
  data.mode = mode;
  if (mode == BodyMode::kGzip) data.inflater.reset();
  Status s;
  if (!body_done && fixed) {
    s = read_fixed(false);
  } else if (!body_done) {
    s = pump(false, nullptr, false);
    body_done = s.ok();
  }
  if (s.ok() && mode == BodyMode::kGzip) s = data.inflater.finish();
  // data.out points at the caller's string, which may be gone by the next exchange, so it must not
  // outlast this call.
  data.mode = BodyMode::kDiscard;
  data.out = nullptr;
  state = State::kRead;
  if (!s.ok()) {
    drop_active();
    return s;
  }
  release_active();
  return s;
}

Status HttpClient::Impl::read_body(std::string& out) {
  out.clear();
  // One large body must not pin its memory for the life of the process.
  if (out.capacity() > kKeptBodyCapacity && (!fixed || fixed_left <= kKeptBodyCapacity)) {
    // Swapping with an empty string frees the memory, which clear() does not. A large buffer stays
    // when a Content-Length body above 1 MiB is coming: 5 MiB of capacity is kept for a 3 MiB body
    // but freed for a 10 KiB or chunked one.
    std::string().swap(out);
  }
  // A body is delivered once; a second read succeeds and leaves `out` empty.
  if (state == State::kRead) return Status();
  if (state != State::kOpen || !active) return Status::error("http: read on closed response body");
  // The stated length alone is enough to refuse, before any memory is set aside. The unread body
  // makes the connection useless, so it is dropped.
  if (fixed && fixed_left > kMaxBodyBytes) {
    state = State::kRead;
    drop_active();
    return body_too_large();
  }
  return read_rest(gzip ? BodyMode::kGzip : BodyMode::kPlain, &out);
}

// Unlike the drain in finish_reply, this reads to the end whatever the size and without the
// kDrainWaitMs limit.
Status HttpClient::Impl::discard_body() {
  if (state == State::kRead) return Status();
  if (state != State::kOpen || !active) return Status::error("http: read on closed response body");
  return read_rest(BodyMode::kDiscard, nullptr);
}

void HttpClient::Impl::finish_reply() {
  if (state == State::kOpen) state = State::kClosed;
  if (!active) return;
  if (!body_done) {
    boost::optional<std::uint64_t> remaining =
        fixed ? boost::optional<std::uint64_t>(fixed_left) : parser->content_length_remaining();
    // Draining pays only when the end is known and near, or already buffered: 40 KiB left is read,
    // while 100 KiB left with 10 KiB buffered drops the connection.
    if (!remaining || (*remaining > kDrainLimit && *remaining > active->buffer.size())) {
      drop_active();
      return;
    }
    data.mode = BodyMode::kDiscard;
    Status s = fixed ? read_fixed(true) : pump(false, nullptr, true);
    if (!s.ok()) {
      drop_active();
      return;
    }
    body_done = true;
  }
  release_active();
}

// With no connection there is nothing left to read, so body_done is set to match. Calling it again
// does no harm.
void HttpClient::Impl::drop_active() {
  active.reset();
  body_done = true;
}

// A connection may serve again only if its body was read to the end, since leftover bytes would
// precede the next reply, and if the reply allows keeping it alive.
void HttpClient::Impl::release_active() {
  if (body_done && parser->keep_alive()) {
    pool.put(std::move(active));
  } else {
    active.reset();
  }
}

namespace {

Status out_of_memory() {
  return Status::error(StatusCode::kExhausted, "http: out of memory");
}

}  // namespace

// The view points into the client's header store, which the next exchange clears. A reply that was
// never sent has no client and yields an empty view.
std::string_view HttpReply::header(std::string_view name) const {
  if (client_ == nullptr) return {};
  return client_->impl_->data.headers.get(name);
}

Status HttpReply::read_body(std::string& out) {
  if (client_ == nullptr) {
    out.clear();
    return Status::error("http: read on closed response body");
  }
  try {
    return client_->impl_->read_body(out);
  } catch (const std::bad_alloc&) {
    // The exception may have left the exchange half done, so its connection and its pointer to
    // `out` are given up before the error is returned.
    client_->impl_->abandon();
    return out_of_memory();
  }
}

Status HttpReply::discard_body() {
  if (client_ == nullptr) return Status::error("http: read on closed response body");
  try {
    return client_->impl_->discard_body();
  } catch (const std::bad_alloc&) {
    client_->impl_->abandon();
    return out_of_memory();
  }
}

Status HttpReply::close() {
  if (client_ == nullptr) return Status();
  try {
    client_->impl_->finish_reply();
  } catch (const std::bad_alloc&) {
    client_->impl_->abandon();
    return out_of_memory();
  }
  return Status();
}

Status HttpClient::open_chunked(const HttpRequest& request) {
  try {
    return impl_->upload.open(*impl_, request);
  } catch (const std::bad_alloc&) {
    impl_->abandon();
    return out_of_memory();
  }
}

Status HttpClient::send_chunk(std::string_view data) {
  try {
    return impl_->upload.send(*impl_, data);
  } catch (const std::bad_alloc&) {
    impl_->abandon();
    return out_of_memory();
  }
}

Status HttpClient::finish_chunked(std::span<const HttpHeader> trailers, HttpReply& reply) {
  // Set before the exchange, so that reads on this reply reach the client's state, where the body
  // and headers live.
  reply.client_ = this;
  try {
    return impl_->upload.finish(*impl_, trailers, reply);
  } catch (const std::bad_alloc&) {
    impl_->abandon();
    reply.status_ = 0;
    return out_of_memory();
  }
}

int HttpClient::early_status() const {
  return impl_->upload.early_status();
}

HttpClient::HttpClient(std::string user_agent)
    : impl_(std::make_unique<Impl>(std::move(user_agent))) {}

// Defined here because destroying impl_ needs the complete Impl, which client.h only declares.
HttpClient::~HttpClient() = default;

Status HttpClient::send(const HttpRequest& request, HttpReply& reply) {
  reply.client_ = this;
  try {
    return impl_->send(request, reply);
  } catch (const std::bad_alloc&) {
    impl_->abandon();
    reply.status_ = 0;
    return out_of_memory();
  }
}

}  // namespace function_service
