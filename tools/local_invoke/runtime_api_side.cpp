#include "tools/local_invoke/runtime_api_side.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by the side's mutex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/base64.h"
#include "tools/local_invoke/private_sockets.h"

namespace local_invoke {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using function_service::Status;
using tcp = asio::ip::tcp;

constexpr std::string_view kPrefix = "/2018-06-01/runtime/";
constexpr std::string_view kInvocationPrefix = "/2018-06-01/runtime/invocation/";
constexpr std::uint64_t kMaxPost = 64 << 20;
constexpr std::string_view kHttpIntegrationType =
    "application/vnd.awslambda.http-integration-response";
// How much of a streamed response is kept to show as its result.
constexpr std::size_t kShownBytes = 4096;
constexpr std::size_t kPiecePreview = 64;

// Bytes as one line: printable ASCII as it is, the rest escaped; at most `max` bytes shown.
std::string printable(std::string_view bytes, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

std::string millis_since(Steady::time_point since) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3f ms",
                std::chrono::duration<double, std::milli>(Steady::now() - since).count());
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RuntimeApiSide final : public Side {
 public:
  RuntimeApiSide(const Options& options, Waker& waker) : options_(options), waker_(waker) {}

  Status listen() {
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    listen_privately(acceptor_, at, false, ec);
    if (ec) return Status::error("cannot listen on 127.0.0.1: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { accept_loop(); }).detach();
    return Status();
  }

  std::string describe() const override {
    return "the Runtime API at 127.0.0.1:" + std::to_string(port_);
  }

  std::map<std::string, std::string> child_env() override {
    return {{"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:" + std::to_string(port_)},
            {"_LAMBDA_SERVER_PORT", ""}};
  }

  void child_started() override { next_child(); }
  void child_ended() override { next_child(); }

  bool ready() override {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_polls_ > 0 && !pending_ && !in_flight_;
  }

  void hand(const Invocation& invocation) override {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = invocation;
    in_flight_.reset();
    outcome_.reset();
    polls_.notify_all();
  }

 private:
  struct InFlight {
    std::string request_id;
    Steady::time_point since;
    std::shared_ptr<PieceSink> pieces;
  };

  void next_child() {
    std::lock_guard<std::mutex> lock(mu_);
    ++child_;
    init_failed_ = false;
    waiting_polls_ = 0;
    pending_.reset();
    in_flight_.reset();
    polls_.notify_all();
  }

  void note(std::string line) {
    notes_.push_back(std::move(line));
    waker_.wake();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(acceptor_.get_executor());
      boost::system::error_code ec;
      accept_privately(acceptor_, socket, ec);
      if (ec) continue;
      int child;
      {
        std::lock_guard<std::mutex> lock(mu_);
        child = child_;
      }
      std::thread([this, child, s = std::move(socket)]() mutable {
        serve(std::move(s), child);
      }).detach();
    }
  }

  void serve(tcp::socket socket, int child) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // Beast's default of 1 MB would cut off results the service accepts.
      parser.body_limit(kMaxPost);
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      const bool streamed = parser.get().method() == http::verb::post &&
                            parser.get()["Lambda-Runtime-Function-Response-Mode"] == "streaming";
      if (streamed) {
        if (!take_stream(socket, buffer, parser, child)) return;
      } else {
        http::read(socket, buffer, parser, ec);
        if (ec) return;
      }
      http::request<http::string_body> req = parser.release();
      http::response<http::string_body> res;
      res.version(11);
      res.keep_alive(req.keep_alive());
      res.set(http::field::content_type, "application/json");
      std::optional<Invocation> taken;
      if (req.method() == http::verb::get &&
          req.target() == std::string(kInvocationPrefix) + "next") {
        if (!wait_for_invocation(child, &taken)) return;  // that child is gone
        fill_invocation(*taken, res);
      } else if (streamed) {
        finish_stream(req, res);
      } else if (req.method() == http::verb::post) {
        take_post(req, res);
      } else {
        reply_error(res, http::status::not_found, "InvalidRequest", "not found");
      }
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec && taken) {
        // The reply never reached the function: the invocation is still to be handed out.
        std::lock_guard<std::mutex> lock(mu_);
        if (child == child_ && in_flight_ && in_flight_->request_id == taken->request_id) {
          in_flight_.reset();
          pending_ = *taken;
        }
      }
      if (ec || !res.keep_alive()) return;
    }
  }

  bool wait_for_invocation(int child, std::optional<Invocation>* taken) {
    std::unique_lock<std::mutex> lock(mu_);
    if (child != child_) return false;
    ++waiting_polls_;
    waker_.wake();
    polls_.wait(lock, [&] { return child != child_ || pending_.has_value(); });
    if (child != child_) return false;
    --waiting_polls_;
    *taken = std::move(pending_);
    pending_.reset();
    in_flight_ = InFlight{(*taken)->request_id, Steady::now(), (*taken)->pieces};
    return true;
  }

  void fill_invocation(const Invocation& invocation, http::response<http::string_body>& res) {
    res.result(http::status::ok);
    res.set("Lambda-Runtime-Aws-Request-Id", invocation.request_id);
    res.set("Lambda-Runtime-Deadline-Ms", std::to_string(now_ms() + options_.timeout.count()));
    res.set("Lambda-Runtime-Invoked-Function-Arn", options_.function_arn);
    res.set("Lambda-Runtime-Trace-Id", invocation.trace_id);
    if (!invocation.client_context.empty()) {
      res.set("Lambda-Runtime-Client-Context", invocation.client_context);
    }
    if (!options_.cognito_identity_id.empty() || !options_.cognito_identity_pool_id.empty()) {
      boost::json::value identity = {{"cognitoIdentityId", options_.cognito_identity_id},
                                     {"cognitoIdentityPoolId", options_.cognito_identity_pool_id}};
      res.set("Lambda-Runtime-Cognito-Identity", boost::json::serialize(identity));
    }
    res.body() = invocation.event->body;
  }

  void take_post(const http::request<http::string_body>& req,
                 http::response<http::string_body>& res) {
    std::string_view target = req.target();
    std::lock_guard<std::mutex> lock(mu_);
    if (target == std::string(kPrefix) + "init/error") {
      lines_.emplace_back("init", req.body());
      std::string_view type = req["Lambda-Runtime-Function-Error-Type"];
      if (!type.empty()) lines_.emplace_back("type", std::string(type));
      init_failed_ = true;
      waker_.wake();
      reply_accepted(res);
      return;
    }
    if (!target.starts_with(kInvocationPrefix)) {
      reply_error(res, http::status::not_found, "InvalidRequest", "not found");
      return;
    }
    std::string_view rest = target.substr(kInvocationPrefix.size());
    for (std::string_view kind : {"/response", "/error"}) {
      if (!rest.ends_with(kind)) continue;
      std::string_view id = rest.substr(0, rest.size() - kind.size());
      if (!in_flight_ || in_flight_->request_id != id) {
        note("the function posted for an invocation that is not under way: " + std::string(target));
        reply_error(res, http::status::bad_request, "InvalidRequestID", "invalid request id");
        return;
      }
      Outcome outcome;
      outcome.error = kind == "/error";
      outcome.document = req.body();
      outcome.error_type = std::string(req["Lambda-Runtime-Function-Error-Type"]);
      outcome.took = Steady::now() - in_flight_->since;
      in_flight_.reset();
      outcome_ = std::move(outcome);
      waker_.wake();
      reply_accepted(res);
      return;
    }
    reply_error(res, http::status::not_found, "InvalidRequest", "not found");
  }

  // A streamed response, read chunk by chunk: each chunk is shown as it arrives, with the time
  // since the invocation was handed out; only the first kShownBytes are kept. False when the
  // connection failed.
  bool take_stream(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser, int child) {
    Steady::time_point since = Steady::now();
    std::shared_ptr<PieceSink> sink;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (child == child_ && in_flight_) {
        since = in_flight_->since;
        sink = in_flight_->pieces;
      }
      stream_ = StreamSeen{};
      stream_.http = parser.get()[http::field::content_type] == kHttpIntegrationType;
      stream_.head_done = !stream_.http;
    }
    std::string chunk;
    std::uint64_t chunk_size = 0;
    auto on_header = [&](std::uint64_t size, boost::beast::string_view,
                         boost::system::error_code&) {
      chunk.clear();
      chunk_size = size;
    };
    auto on_body = [&](std::uint64_t remain, boost::beast::string_view body,
                       boost::system::error_code&) -> std::size_t {
      if (sink) sink->bytes(std::string_view(body.data(), body.size()));
      if (chunk.size() < kShownBytes) chunk.append(body.data(), std::min(body.size(), kShownBytes));
      if (remain == body.size()) piece(chunk, chunk_size, since);
      return body.size();
    };
    if (sink) sink->begin();
    parser.body_limit(boost::none);
    parser.on_chunk_header(on_header);
    parser.on_chunk_body(on_body);
    while (!parser.is_done()) {
      boost::system::error_code ec;
      http::read_some(socket, buffer, parser, ec);
      if (ec) return false;
    }
    return true;
  }

  // One whole chunk of a streamed response (its first kShownBytes): a function URL answer's
  // head is shown on a line of its own, before the body's pieces.
  void piece(const std::string& kept, std::uint64_t size, Steady::time_point since) {
    std::lock_guard<std::mutex> lock(mu_);
    stream_.bytes += size;
    std::string_view rest = kept;
    if (!stream_.head_done) {
      stream_.head += kept;
      const std::size_t end = stream_.head.find(std::string_view("\0\0\0\0\0\0\0\0", 8));
      if (end == std::string::npos) return;
      rest = std::string_view(stream_.head).substr(end + 8);
      lines_.emplace_back("head", stream_.head.substr(0, end));
      stream_.head_done = true;
      stream_.head_bytes = stream_.bytes - rest.size();
      if (rest.empty()) {
        waker_.wake();
        return;
      }
    }
    if (stream_.body.size() < kShownBytes) {
      stream_.body.append(rest.substr(0, kShownBytes - stream_.body.size()));
    }
    const std::uint64_t body_bytes = rest.size() == kept.size() ? size : rest.size();
    ++stream_.pieces;
    lines_.emplace_back("piece", millis_since(since) + ", " + std::to_string(body_bytes) +
                                     " bytes: " + printable(rest, kPiecePreview));
    waker_.wake();
  }

  void finish_stream(const http::request<http::string_body>& req,
                     http::response<http::string_body>& res) {
    std::string_view target = req.target();
    std::lock_guard<std::mutex> lock(mu_);
    std::string_view rest = target.substr(std::min(target.size(), kInvocationPrefix.size()));
    if (!target.starts_with(kInvocationPrefix) || !rest.ends_with("/response") || !in_flight_ ||
        in_flight_->request_id != rest.substr(0, rest.size() - 9)) {
      note("the function streamed for an invocation that is not under way: " + std::string(target));
      reply_error(res, http::status::bad_request, "InvalidRequestID", "invalid request id");
      return;
    }
    Outcome outcome;
    std::string_view type = req["Lambda-Runtime-Function-Error-Type"];
    if (!type.empty()) {
      outcome.error = true;
      outcome.error_type = std::string(type);
      std::string_view body = req["Lambda-Runtime-Function-Error-Body"];
      if (!function_service::base64_decode(body, outcome.document).ok()) {
        outcome.document = std::string(body);
      }
    } else {
      const std::uint64_t body_bytes = stream_.bytes - stream_.head_bytes;
      outcome.document = printable(stream_.body, kShownBytes);
      lines_.emplace_back("stream", std::to_string(body_bytes) + " bytes in " +
                                        std::to_string(stream_.pieces) + " pieces" +
                                        (stream_.http ? ", after the head above" : ""));
    }
    outcome.took = Steady::now() - in_flight_->since;
    in_flight_.reset();
    outcome_ = std::move(outcome);
    waker_.wake();
    reply_accepted(res);
  }

  static void reply_accepted(http::response<http::string_body>& res) {
    res.result(http::status::accepted);
    res.body() = "{\"status\":\"OK\"}";
  }

  static void reply_error(http::response<http::string_body>& res, http::status status,
                          std::string_view type, std::string_view message) {
    res.result(status);
    res.body() =
        boost::json::serialize(boost::json::value{{"errorMessage", message}, {"errorType", type}});
  }

  const Options& options_;
  Waker& waker_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;

  std::condition_variable polls_;
  int child_ = 0;  // which child new connections belong to
  int waiting_polls_ = 0;
  std::optional<Invocation> pending_;
  std::optional<InFlight> in_flight_;

  // The streamed response being read.
  struct StreamSeen {
    bool http = false;       // a function URL answer: a head, eight NUL bytes, the body
    bool head_done = false;  // the head has been seen (or there is none)
    std::string head;
    std::string body;  // its first kShownBytes
    std::uint64_t bytes = 0;
    std::uint64_t head_bytes = 0;
    int pieces = 0;
  };
  StreamSeen stream_;
};

}  // namespace

Status make_runtime_api_side(const Options& options, Waker& waker, Side** side) {
  auto api = std::make_unique<RuntimeApiSide>(options, waker);
  if (Status s = api->listen(); !s.ok()) return s;
  *side = api.release();
  return Status();
}

}  // namespace local_invoke
