/*
 * Serves the Runtime API over HTTP with one detached thread per connection, and shares its results
 * with the session under mu_. A GET for the next invocation waits in wait_for_invocation() until
 * hand() queues one; the function's post then goes through take_post(), which stores the outcome
 * and wakes the session. A streamed body is also reported chunk by chunk, through open_stream()
 * and piece(), while it is still being read. child_ changes whenever a function process starts or
 * ends; a connection keeps the number it was accepted under, and next_child() shuts those with an
 * older one.
 */
#include "tools/local_invoke/runtime_api_side.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by the side's mutex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/base64.h"
#include "core/response_stream.h"
#include "tools/local_invoke/private_sockets.h"
#include "tools/local_invoke/report.h"
#include "tools/local_invoke/runtime_api_body.h"
#include "tools/local_invoke/runtime_api_checks.h"
#include "tools/local_invoke/runtime_api_invocations.h"
#include "tools/local_invoke/stream_shown.h"

namespace local_invoke {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using function_service::Status;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kPrefix = "/2018-06-01/runtime/";
constexpr std::string_view kInvocationPrefix = "/2018-06-01/runtime/invocation/";

// Wall-clock time since the epoch, because the function compares the deadline with its own clock;
// a steady clock's reading would mean nothing in another process.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RuntimeApiSide final : public Side {
 public:
  RuntimeApiSide(const Options& options, Waker& waker)
      : options_(options),
        waker_(waker),
        table_(told_concurrency(options), options.max_concurrency > 1) {}

  Status listen() {
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, which is read back below.
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    listen_privately(acceptor_, at, false, ec);
    if (ec) return Status::error("cannot listen on 127.0.0.1: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    address_ = "127.0.0.1:" + std::to_string(port_);
    // Started last: the threads read address_ without the lock, so it must be complete before the
    // first connection is accepted. The thread holds this object from here on.
    std::thread([this] { accept_loop(); }).detach();
    return Status();
  }

  std::string describe() const override { return "the Runtime API at " + address_; }

  std::map<std::string, std::string> child_env() override {
    return {{"AWS_LAMBDA_RUNTIME_API", address_}, {"_LAMBDA_SERVER_PORT", ""}};
  }

  void child_started() override { next_child(); }
  void child_ended() override { next_child(); }

  // The notification is for refusal(), which may already be holding a request of this child until
  // pid_ is set.
  void child_running(int pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
    polls_.notify_all();
  }

  bool ready() override {
    std::lock_guard<std::mutex> lock(mu_);
    return table_.ready();
  }

  void hand(const Invocation& invocation) override {
    std::lock_guard<std::mutex> lock(mu_);
    table_.hand(invocation);
    // With one invocation at a time the outcome has a single place, so the previous one is dropped
    // before the new one can end.
    if (!table_.concurrent()) outcome_.reset();
    polls_.notify_all();
  }

  std::optional<Outcome> take_outcome(const std::string& request_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return table_.take_outcome(request_id);
  }

  void give_up(const std::string& request_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    table_.give_up(request_id);
  }

 private:
  // A streamed response's invocation, as its reading began.
  struct Stream {
    std::string request_id;
    Steady::time_point since = Steady::now();
    std::shared_ptr<PieceSink> sink;
  };

  // A connection of a child that has ended is shut, so that nothing it left behind (the rest
  // of a stream cut off by a timeout) is read as the next child's.
  void next_child() {
    // Runs at both the start and the end of a child, so a connection accepted between two children
    // belongs to neither and is shut at the next start.
    std::lock_guard<std::mutex> lock(mu_);
    ++child_;
    pid_ = 0;
    init_failed_ = false;
    init_error_ = {};
    table_.clear();
    // The descriptors are shut but not closed, because the serving threads still own the sockets;
    // a thread blocked in a read then gets an error or the end of input and leaves by itself.
    for (const auto& [fd, owner] : open_) {
      if (owner != child_) ::shutdown(fd, SHUT_RDWR);
    }
    // Polls still waiting wake, see that child_ has moved on and return without an invocation.
    polls_.notify_all();
  }

  // Call with mu_ held: notes_ is shared with the session.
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
        // The number is read and the connection entered under one lock, so next_child() either
        // finds the socket here and shuts it, or has already moved child_ on and the socket counts
        // as the new child's.
        std::lock_guard<std::mutex> lock(mu_);
        child = child_;
        open_.emplace(socket.native_handle(), child);
      }
      std::thread([this, child, s = std::move(socket)]() mutable {
        serve(s, child);
        std::lock_guard<std::mutex> lock(mu_);
        // Done before the lambda's end destroys the socket. Once closed, its number can be given
        // to a new connection, and with a stale entry emplace() would keep the old owner.
        open_.erase(s.native_handle());
      }).detach();
    }
  }

  // Why a request is refused, or empty. `known`: its connection's peer was found to be the
  // function's already.
  std::string refusal(tcp::socket& socket, const Request& head, int child, bool* known) {
    // The head is checked for each request, the peer just until it has been found to be the
    // function's, as a connection does not change its peer.
    if (std::string why = head_refusal(head, address_); !why.empty()) return why;
    if (*known) return "";
    pid_t group;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The child may connect before its start has been recorded.
      polls_.wait_for(lock, std::chrono::seconds(1), [&] { return child != child_ || pid_ != 0; });
      // Also the answer when no process has been recorded within the second.
      if (child != child_ || pid_ == 0) return "a connection of a function that has ended";
      group = pid_;
    }
    // Looked up after the lock is released, so that other connections and the session are not held
    // up meanwhile.
    std::string why = peer_refusal(socket.native_handle(), group);
    *known = why.empty();
    return why;
  }

  void serve(tcp::socket& socket, int child) {
    // Kept across requests: a read may take in bytes of the next request, which the next round
    // must start from.
    boost::beast::flat_buffer buffer;
    bool known = false;  // the peer is the function's
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 << 10);
      // The parser sets no limit of its own on the body; one too large to keep is marked in Body,
      // and take_post() passes that on in the outcome.
      parser.body_limit(boost::none);
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      // Checked before the body is read, so a refused request cannot start a stream or post an
      // outcome.
      if (std::string why = refusal(socket, parser.get(), child, &known); !why.empty()) {
        refuse(socket, child, parser.get(), why);
        return;
      }
      Body body;
      Stream stream;
      // The first hook ties the body to its invocation and supplies the sink; the second needs the
      // ID and start time that the first one left in `stream`.
      const PieceHooks hooks{[&] {
                               stream = open_stream(child, parser.get());
                               return stream.sink;
                             },
                             [&](const std::string& shown, std::uint64_t size) {
                               piece(child, stream.request_id, shown, size, stream.since);
                             }};
      if (!read_body(socket, buffer, parser, hooks, &body)) return;
      Request req = parser.release();
      Response res;
      res.version(11);
      res.keep_alive(req.keep_alive());
      res.set(http::field::content_type, "application/json");
      std::optional<Invocation> taken;
      if (req.method() == http::verb::get &&
          req.target() == std::string(kInvocationPrefix) + "next") {
        std::string why;
        if (!wait_for_invocation(child, &taken, &why)) {
          // An empty reason means that the child has ended: the connection closes without an
          // answer.
          if (why.empty()) return;  // that child is gone
          refuse(socket, child, req, why);
          return;
        }
        fill_invocation(*taken, res);
      } else if (req.method() == http::verb::post) {
        take_post(req, std::move(body), res);
      } else {
        reply_error(res, http::status::not_found, "InvalidRequest", "not found");
      }
      res.prepare_payload();
      http::write(socket, res, ec);
      // The invocation was marked as under way before the write. If the write fails it is queued
      // again and another waiting poll may take it, provided the table is still this child's.
      if (ec && taken) {
        std::lock_guard<std::mutex> lock(mu_);
        if (child == child_ && table_.not_taken(*taken)) polls_.notify_all();
      }
      if (ec || !res.keep_alive()) return;
    }
  }

  void refuse(tcp::socket& socket, int child, const http::request_header<>& head,
              const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A refusal on an ended child's connection is still answered, but not reported among the
      // current child's notes.
      if (child == child_) {
        note("refused " + std::string(head.method_string()) + " " + preview(head.target(), 256) +
             " on the Runtime API: " + why);
      }
    }
    reply_refused(socket, why);
  }

  // For an ID that is not under way the sink stays null and the body is read without being passed
  // on; take_post() rejects it at its end.
  Stream open_stream(int child, const http::request_header<>& head) {
    Stream stream;
    stream.request_id = posted_id(head.target());
    std::lock_guard<std::mutex> lock(mu_);
    InvocationTable::InFlight* in_flight = table_.find(stream.request_id);
    if (child == child_ && in_flight != nullptr) {
      stream.since = in_flight->since;
      stream.sink = in_flight->pieces;
      in_flight->stream =
          StreamShown(head[http::field::content_type] == function_service::kHttpIntegrationType);
    }
    // Called outside the lock; the shared pointer copied above keeps the sink alive even if the
    // invocation is given up meanwhile.
    if (stream.sink) stream.sink->begin(head[http::field::content_type]);
    return stream;
  }

  // The request ID of a post to .../invocation/<id>/response or /error; empty for others.
  static std::string posted_id(std::string_view target) {
    if (!target.starts_with(kInvocationPrefix)) return "";
    std::string_view rest = target.substr(kInvocationPrefix.size());
    // "/2018-06-01/runtime/invocation/ab12/response" leaves "ab12/response", 13 characters; less
    // the 9 of "/response", that gives "ab12".
    for (std::string_view kind : {"/response", "/error"}) {
      if (rest.ends_with(kind)) return std::string(rest.substr(0, rest.size() - kind.size()));
    }
    return "";
  }

  // False with a reason in `why` is a refusal; false with `why` empty means that the child has
  // ended.
  bool wait_for_invocation(int child, std::optional<Invocation>* taken, std::string* why) {
    std::unique_lock<std::mutex> lock(mu_);
    if (child != child_) return false;
    if (*why = table_.poll_refusal(); !why->empty()) return false;
    // Counted under the same lock as the refusal check, so two polls cannot both take the last
    // place. The session is woken next because ready() may have become true.
    table_.poll_waits();
    waker_.wake();
    polls_.wait(lock, [&] { return child != child_ || table_.has_pending(); });
    // Checked before taking: next_child() has already set the count of waiting polls to zero, and
    // what is queued now would be another child's.
    if (child != child_) return false;
    *taken = table_.poll_takes();
    return true;
  }

  void fill_invocation(const Invocation& invocation, Response& res) {
    res.result(http::status::ok);
    res.set("Lambda-Runtime-Aws-Request-Id", invocation.request_id);
    // Counted from the moment the poll is answered, not from when the invocation was queued.
    res.set("Lambda-Runtime-Deadline-Ms", std::to_string(now_ms() + options_.timeout.count()));
    res.set("Lambda-Runtime-Invoked-Function-Arn",
            invocation.function_arn.empty() ? options_.function_arn : invocation.function_arn);
    res.set("Lambda-Runtime-Trace-Id", invocation.trace_id);
    if (!invocation.client_context.empty()) {
      res.set("Lambda-Runtime-Client-Context", invocation.client_context);
    }
    // One of the two IDs is enough for the header; the other then goes out as an empty string.
    if (!options_.cognito_identity_id.empty() || !options_.cognito_identity_pool_id.empty()) {
      boost::json::value identity = {{"cognitoIdentityId", options_.cognito_identity_id},
                                     {"cognitoIdentityPoolId", options_.cognito_identity_pool_id}};
      res.set("Lambda-Runtime-Cognito-Identity", boost::json::serialize(identity));
    }
    res.body() = invocation.event->body;
  }

  void take_post(const Request& req, Body body, Response& res) {
    std::string_view target = req.target();
    std::lock_guard<std::mutex> lock(mu_);
    if (target == std::string(kPrefix) + "init/error") {
      std::string_view type = req["Lambda-Runtime-Function-Error-Type"];
      // The preview has to come before body.kept is moved into init_error_ below.
      lines_.emplace_back("init", body.too_large ? "(an error document too large to keep)"
                                                 : preview(body.kept, kShownBytes));
      if (!type.empty()) lines_.emplace_back("type", preview(type, kShownType));
      init_failed_ = true;
      init_error_ = {std::move(body.kept), std::string(type)};
      waker_.wake();
      reply_accepted(res);
      return;
    }
    // The min keeps substr() from throwing on a target shorter than the prefix: "/x" is cut at 2,
    // not 31, and leaves an empty rest, which the loop then passes over.
    std::string_view rest = target.substr(std::min(target.size(), kInvocationPrefix.size()));
    for (std::string_view kind : {"/response", "/error"}) {
      if (!target.starts_with(kInvocationPrefix) || !rest.ends_with(kind)) continue;
      const std::string id(rest.substr(0, rest.size() - kind.size()));
      InvocationTable::InFlight* in_flight = table_.find(id);
      // A second post for the same invocation ends here too, since the first one removed its
      // entry.
      if (in_flight == nullptr) {
        note("the function posted for an invocation that is not under way: " +
             preview(target, 256));
        reply_error(res, http::status::bad_request, "InvalidRequestID", "invalid request id");
        return;
      }
      Outcome outcome;
      outcome.error = kind == "/error";
      outcome.error_type = std::string(req["Lambda-Runtime-Function-Error-Type"]);
      outcome.too_large = body.too_large;
      outcome.document = std::move(body.kept);
      // May still turn the outcome into an error, if the trailers carry one.
      if (body.streamed && !outcome.error) finish_stream(req, in_flight->stream, outcome);
      outcome.took = Steady::now() - in_flight->since;
      // Only now, because in_flight points into the entry that this erases, and both the stream
      // and the start time were read through it.
      table_.end(id);
      if (table_.concurrent()) {
        table_.keep_outcome(id, std::move(outcome));
      } else {
        outcome_ = std::move(outcome);
      }
      waker_.wake();
      reply_accepted(res);
      return;
    }
    reply_error(res, http::status::not_found, "InvalidRequest", "not found");
  }

  // One whole chunk of a streamed response (its first kShownBytes), shown with the time since
  // the invocation was handed out, unless its function has ended.
  void piece(int child, const std::string& request_id, const std::string& kept, std::uint64_t size,
             Steady::time_point since) {
    std::lock_guard<std::mutex> lock(mu_);
    InvocationTable::InFlight* in_flight = table_.find(request_id);
    // Looked up anew for each chunk, as the invocation may have been given up since the last one.
    if (child != child_ || in_flight == nullptr) return;
    in_flight->stream.piece(kept, size, since, shown_lines());
    own_lines(request_id);
    waker_.wake();
  }

  // The end of a streamed response: an error in the trailers, or the result as it came.
  void finish_stream(const Request& req, const StreamShown& stream, Outcome& outcome) {
    outcome.streamed = true;
    // The parser adds trailer fields to the request's own, so an error that came after the body is
    // found like a header.
    std::string_view type = req["Lambda-Runtime-Function-Error-Type"];
    if (!type.empty()) {
      outcome.error = true;
      // The document is replaced by the trailer's error body, so the size of the streamed part no
      // longer matters. A body that is not valid base64 is kept as it came.
      outcome.too_large = false;
      outcome.error_type = std::string(type);
      std::string_view body = req["Lambda-Runtime-Function-Error-Body"];
      if (!function_service::base64_decode(body, outcome.document).ok()) {
        outcome.document = std::string(body);
      }
      return;
    }
    const std::uint64_t body_at = stream.finish(shown_lines());
    own_lines(std::string(posted_id(req.target())));
    // What was kept may be shorter than the stream: an offset of 120 with 100 bytes kept lies
    // outside the document and is not recorded.
    if (body_at <= outcome.document.size()) outcome.body_at = static_cast<std::size_t>(body_at);
  }

  // Where a streamed response's lines go: the side's lines, or for one of several invocations
  // under way, a scratch list that own_lines() then labels with its request ID.
  Lines* shown_lines() { return table_.concurrent() ? &scratch_lines_ : &lines_; }
  // Call under the same lock as the writing of the lines, so that the list holds one invocation's
  // alone. With one invocation at a time the list is empty and nothing happens.
  void own_lines(const std::string& request_id) {
    for (auto& [label, text] : scratch_lines_) {
      owned_lines_.emplace_back(request_id, std::move(label), std::move(text));
    }
    scratch_lines_.clear();
  }

  static void reply_accepted(Response& res) {
    res.result(http::status::accepted);
    res.body() = "{\"status\":\"OK\"}";
  }

  static void reply_error(Response& res, http::status status, std::string_view type,
                          std::string_view message) {
    res.result(status);
    res.body() =
        boost::json::serialize(boost::json::value{{"errorMessage", message}, {"errorType", type}});
  }

  // Both must outlive the detached threads, not just the session's use of the side.
  const Options& options_;
  Waker& waker_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::string address_;  // what the function is told to call

  // Signals three things: a process recorded, an invocation queued, or a new child_. Waiters
  // differ in what they wait for, hence notify_all().
  std::condition_variable polls_;
  int child_ = 0;            // which child new connections belong to
  int pid_ = 0;              // its process, once started
  // Guarded by mu_; the descriptors are borrowed from the serving threads' sockets.
  std::map<int, int> open_;  // each open connection's descriptor, and whose it is
  InvocationTable table_;    // the current child's
  Lines scratch_lines_;      // in, not yet taken (concurrent only)
};

}  // namespace

MadeSide make_runtime_api_side(const Options& options, Waker& waker) {
  auto api = std::make_unique<RuntimeApiSide>(options, waker);
  // On failure the side may be destroyed here, since listen() starts its thread only once it has
  // succeeded.
  if (Status s = api->listen(); !s.ok()) return {nullptr, std::move(s)};
  return {std::move(api), Status()};
}

}  // namespace local_invoke
