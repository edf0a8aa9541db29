// The state behind one HttpClient, shared by its two rooms: the exchange of a whole request
// (client.cpp) and the request whose body leaves in pieces (chunked_request.cpp). Nothing else
// includes this.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "runtime_api/http/body_buffer.h"
#include "runtime_api/http/chunked_request.h"
#include "runtime_api/http/client.h"
#include "runtime_api/http/connection_pool.h"
#include "runtime_api/http/proxy.h"
#include "runtime_api/http/reply_parser.h"
#include "runtime_api/http/url_target.h"

namespace function_service {

inline constexpr auto kDialTimeout = std::chrono::seconds(30);

struct HttpClient::Impl {
  explicit Impl(std::string ua) : user_agent(std::move(ua)) {}

  Status send(const HttpRequest& request, HttpReply& reply);
  // Sets target, via and key for `url`; the last parse and proxy choice are reused when only a
  // plain path differs, so a steady run of requests to one server parses its URL once.
  Status aim(std::string_view url);
  // A new connection to the aimed server, or to its proxy.
  Status dial(std::unique_ptr<KeptConnection>& out);
  Status exchange(std::string_view method, std::string_view content_type, std::string_view body,
                  bool has_body, std::span<const HttpHeader> headers);
  // Fills `head` for the aimed target; `framing` is the body's length line, or empty.
  void build_head(std::string_view method, std::string_view content_type,
                  std::span<const HttpHeader> headers, std::string_view framing);
  Status check_request(const HttpRequest& request) const;
  void begin_exchange(HttpReply& reply);
  Status end_head(HttpReply& reply);
  Status pump(bool header_only, bool* got_bytes, bool draining);
  Status read_fixed(bool draining);
  Status read_head(bool* got_bytes);
  Status read_body(std::string& out);
  Status discard_body();
  Status read_rest(BodyMode mode, std::string* out);
  void finish_reply();
  void start_body();
  void drop_active();
  // After a failed allocation: whatever was under way is given up, with its connection.
  void abandon() {
    upload.abandon();
    drop_active();
    data.mode = BodyMode::kDiscard;
    data.out = nullptr;
    state = State::kClosed;
  }
  void release_active();

  enum class State { kNone, kOpen, kRead, kClosed };

  const std::string user_agent;
  bool env_read = false;
  ProxyConfig proxy;
  ConnectionPool pool;
  std::unique_ptr<KeptConnection> active;
  std::optional<ReplyParser> parser;
  ReplyData data;
  State state = State::kNone;
  bool gzip = false;
  bool body_done = false;  // the body of the active reply has been read through
  bool fixed = false;      // the body is Content-Length framed and read without the parser
  std::uint64_t fixed_left = 0;
  HttpTarget target;
  bool aimed = false;        // target, via and key hold the parse of aimed_prefix
  std::string aimed_prefix;  // "scheme://authority" of the URL last parsed
  const ProxyEndpoint* via = nullptr;
  std::string key, head, scratch, url, next_url;
  ChunkedRequest upload;  // its connection is `active` once its head has left
};

}  // namespace function_service
