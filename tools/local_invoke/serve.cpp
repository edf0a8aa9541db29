// The local Invoke API endpoint. One thread per HTTP connection parses a request, checks it as
// the service does and queues an invocation; --concurrency instances, each on a thread of its
// own with its own function process and side, take invocations from the queue as they become
// idle. A RequestResponse caller waits for its invocation's end; an Event caller gets 202 at
// once. Routes are a table: another operation (a streaming invoke) is another row.
#include "tools/local_invoke/serve.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; the state shared between threads
// here is guarded by mutexes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/base64.h"
#include "core/client_context.h"
#include "tools/local_invoke/event_stream.h"
#include "tools/local_invoke/instance.h"
#include "tools/local_invoke/rpc_side.h"
#include "tools/local_invoke/runtime_api_side.h"
#include "tools/local_invoke/side.h"
#include "tools/local_invoke/stop_signals.h"

namespace local_invoke {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using function_service::Status;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The service's bounds, with its own numbers in its messages.
constexpr std::size_t kMaxPayload = 6291556;
constexpr std::size_t kMaxClientContext = 3583;  // base64 bytes
constexpr std::size_t kLogTail = 4096;
// A refused body is read through up to this much, so the caller sees the reply, not a reset.
constexpr std::size_t kMaxDrained = 64 << 20;

std::string base64_encode(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += n > 1 ? kDigits[v >> 6 & 63] : '=';
    out += n > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string fresh_request_id() {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  const std::uint64_t a = random(), b = random();
  char id[40];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16 & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | (b >> 48 & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return id;
}

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The part of an ARN before the name: "arn:aws:lambda:us-east-1:000000000000:function:".
std::string arn_prefix(const Options& options) {
  const std::string& arn = options.function_arn;
  std::size_t at = arn.find(":function:");
  return arn.substr(0, at + 10);
}

std::string account_of(const Options& options) {
  std::string prefix = arn_prefix(options);  // arn:aws:lambda:REGION:ACCOUNT:function:
  prefix.resize(prefix.size() - 10);
  return prefix.substr(prefix.rfind(':') + 1);
}

// One invocation on its way through the endpoint.
// InvokeWithResponseStream's reply: its head, then each piece of the function's response as a
// PayloadChunk event in an HTTP chunk of its own, as it arrives, then InvokeComplete. The
// endpoint's thread writes the head and the end, the instance's side the pieces in between;
// whichever writes first sends the head.
class EventStreamReply final : public PieceSink {
 public:
  EventStreamReply(tcp::socket& socket, std::string request_id)
      : socket_(socket), request_id_(std::move(request_id)) {}

  void head() {
    std::lock_guard<std::mutex> lock(mu_);
    send_head();
  }
  void begin() override {
    std::lock_guard<std::mutex> lock(mu_);
    begun_ = true;
    send_head();
  }
  void bytes(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    send_head();
    if (!data.empty()) send_chunk(payload_chunk(data));
  }
  bool begun() {
    std::lock_guard<std::mutex> lock(mu_);
    return begun_;
  }
  void complete(std::string_view code, std::string_view details, std::string_view log) {
    std::lock_guard<std::mutex> lock(mu_);
    send_head();
    send_chunk(invoke_complete(code, details, log));
    write("0\r\n\r\n");
    // The connection is the endpoint's again: pieces of a function cut off late go nowhere.
    failed_ = true;
  }

 private:
  void send_head() {
    if (head_sent_) return;
    head_sent_ = true;
    write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.amazon.eventstream\r\n"
        "X-Amz-Executed-Version: $LATEST\r\nx-amzn-RequestId: " +
        request_id_ + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  void send_chunk(const std::string& message) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", message.size());
    write(size + message + "\r\n");
  }
  // A caller that went away costs only the rest of its reply.
  void write(const std::string& bytes) {
    if (failed_) return;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    failed_ = static_cast<bool>(ec);
  }

  std::mutex mu_;
  tcp::socket& socket_;
  const std::string request_id_;
  bool head_sent_ = false;
  bool begun_ = false;
  bool failed_ = false;
};

struct Job {
  Invocation invocation;
  bool event = false;  // Event: nobody waits for the end
  bool tail = false;
  std::mutex mu;
  std::condition_variable done;
  std::optional<Finished> finished;

  void finish(Finished f) {
    std::lock_guard<std::mutex> lock(mu);
    finished = std::move(f);
    done.notify_all();
  }
  Finished wait() {
    std::unique_lock<std::mutex> lock(mu);
    done.wait(lock, [&] { return finished.has_value(); });
    return *finished;
  }
};

// Invocations waiting for an idle instance, at most --queue of them beyond one per instance.
class Queue {
 public:
  explicit Queue(std::size_t bound) : bound_(bound) {}

  void add_waker(Waker* waker) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(waker);
  }
  // False when full: the caller is told to slow down.
  bool push(std::shared_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.size() >= bound_ + idle_) return false;
    jobs_.push_back(std::move(job));
    for (Waker* w : wakers_) w->wake();
    return true;
  }
  std::shared_ptr<Job> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.empty()) return nullptr;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  // An instance waiting for work counts as room in the queue.
  void idle(int delta) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_ += delta;
  }
  // What is left when the endpoint stops.
  std::deque<std::shared_ptr<Job>> drain() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(jobs_, {});
  }

 private:
  std::mutex mu_;
  const std::size_t bound_;
  std::size_t idle_ = 0;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<Waker*> wakers_;
};

struct Counts {
  int results = 0, errors = 0, timeouts = 0, lost = 0, cut = 0, events = 0, refused = 0,
      rejected = 0;
};

class Endpoint {
 public:
  Endpoint(const Options& options, Report& report)
      : options_(options), report_(report), queue_(static_cast<std::size_t>(options.queue)) {}

  int run() {
    if (Status s = listen(); !s.ok()) {
      std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
      return 2;
    }
    if (Status s = start_instances(); !s.ok()) {
      std::fprintf(stderr, "local_invoke: %s\n", s.message().c_str());
      stop_instances();
      return 2;
    }
    std::thread([this] { accept_loop(); }).detach();
    report_.say("local_invoke: serving " + options_.function_name + " (" +
                std::to_string(options_.concurrency) + " instance" +
                (options_.concurrency == 1 ? "" : "s") + " of " + options_.executable + " over " +
                transport() + ") at " + url() + "; SIGINT or SIGTERM stops");
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      stop_cv_.wait(lock, [this] { return stop_.load(); });
    }
    report_.say(std::string("local_invoke: stopping (SIG") + sigabbrev_np(stop_signal()) + ")");
    stop_instances();
    summary();
    return 0;
  }

 private:
  // ---- Listening and connections --------------------------------------------------------------

  std::string transport() const {
    return options_.rpc ? "the legacy RPC interface" : "the Runtime API";
  }

  std::string url() const {
    const std::string host =
        address_.is_v6() ? "[" + address_.to_string() + "]" : address_.to_string();
    return "http://" + host + ":" + std::to_string(port_);
  }

  Status listen() {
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

  void accept_loop() {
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

  void serve_connection(tcp::socket socket) {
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
        Response res = too_large(head);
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
        Response res = too_large(head);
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

  static void discard(tcp::socket& socket, boost::beast::flat_buffer& buffer, std::uint64_t size) {
    if (size > kMaxDrained) return;
    std::uint64_t left = size - std::min<std::uint64_t>(size, buffer.size());
    buffer.consume(buffer.size());
    char scratch[65536];
    boost::system::error_code ec;
    while (left > 0 && !ec) {
      left -= socket.read_some(asio::buffer(scratch, std::min<std::uint64_t>(left, sizeof scratch)),
                               ec);
    }
  }

  static bool send(tcp::socket& socket, Response& res) {
    boost::system::error_code ec;
    res.prepare_payload();
    http::write(socket, res, ec);
    return !ec;
  }

  // ---- Routes ---------------------------------------------------------------------------------

  // A route gets the request and the function's name from its path. It returns its reply, or
  // none when it wrote one itself on `socket` (a reply streamed as the function makes it).
  using Handler = std::optional<Response> (Endpoint::*)(const Request&, std::string_view function,
                                                        tcp::socket& socket);

  struct Route {
    std::string_view prefix, suffix;  // the path around the function's name
    Handler handler;
  };

  std::optional<Response> route(const Request& req, tcp::socket& socket) {
    static constexpr Route kRoutes[] = {
        {"/2015-03-31/functions/", "/invocations", &Endpoint::invoke},
        {"/2021-11-15/functions/", "/response-streaming-invocations", &Endpoint::invoke_stream},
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
              api_error(req, http::status::method_not_allowed, "UnknownOperationException",
                        "Unknown operation: " + std::string(req.method_string()) + " " + path);
          res.set(http::field::allow, "POST");
          return res;
        }
        return (this->*r.handler)(req, name, socket);
      }
    }
    return api_error(
        req, http::status::not_found, "UnknownOperationException",
        "Unknown operation: " + std::string(req.method_string()) + " " + std::string(req.target()));
  }

  Response api_error(const Request& req, http::status status, std::string_view type,
                     const std::string& message, const char* kind = "User") {
    Response res(status, 11);
    res.set(http::field::content_type, "application/json");
    res.set("x-amzn-ErrorType", type);
    res.set("x-amzn-RequestId", fresh_request_id());
    res.body() = boost::json::serialize(boost::json::object{{"Type", kind}, {"message", message}});
    report_.say("local_invoke: " + std::string(req.method_string()) + " " +
                std::string(req.target()) + ": " + std::to_string(static_cast<int>(status)) + " " +
                std::string(type) + ": " + message);
    std::lock_guard<std::mutex> lock(counts_mu_);
    ++counts_.rejected;
    return res;
  }

  Response too_large(const http::request_header<>& head) {
    Request req(head.method(), head.target(), 11);
    return api_error(req, http::status::payload_too_large, "RequestEntityTooLargeException",
                     "Request must be smaller than " + std::to_string(kMaxPayload) +
                         " bytes for the Invoke operation");
  }

  // The names the service takes for a function: NAME, ACCOUNT:function:NAME or the ARN, each
  // with :QUALIFIER or ?Qualifier=. Only $LATEST is served: there are no versions here.
  bool names_the_function(std::string_view name, std::string_view qualifier) const {
    const std::string full = arn_prefix(options_) + options_.function_name;
    const std::string partial = account_of(options_) + ":function:" + options_.function_name;
    for (const std::string& base : {options_.function_name, partial, full}) {
      if (name == base) return qualifier.empty() || qualifier == "$LATEST";
      if (name.starts_with(base) && name.size() > base.size() && name[base.size()] == ':') {
        std::string_view own = name.substr(base.size() + 1);
        return own == "$LATEST" && (qualifier.empty() || qualifier == own);
      }
    }
    return false;
  }

  std::optional<Response> invoke(const Request& req, std::string_view name, tcp::socket& socket) {
    return invoke_as(req, name, socket, false);
  }

  // InvokeWithResponseStream: the same checks, then an event stream of the function's bytes as
  // they arrive (PayloadChunk), ended by InvokeComplete.
  std::optional<Response> invoke_stream(const Request& req, std::string_view name,
                                        tcp::socket& socket) {
    return invoke_as(req, name, socket, true);
  }

  std::optional<Response> invoke_as(const Request& req, std::string_view name, tcp::socket& socket,
                                    bool streamed) {
    std::string qualifier;
    if (auto parsed = boost::urls::parse_origin_form(req.target()); parsed) {
      auto found = parsed->params().find("Qualifier");
      if (found != parsed->params().end()) qualifier = (*found).value;
    }
    if (!names_the_function(name, qualifier)) {
      std::string arn = std::string(name).starts_with("arn:")
                            ? std::string(name)
                            : arn_prefix(options_) + std::string(name);
      if (!qualifier.empty()) arn += ":" + qualifier;
      return api_error(req, http::status::not_found, "ResourceNotFoundException",
                       "Function not found: " + arn);
    }
    const std::string type(req["X-Amz-Invocation-Type"].empty()
                               ? std::string_view("RequestResponse")
                               : std::string_view(req["X-Amz-Invocation-Type"]));
    if ((type != "RequestResponse" && type != "Event" && type != "DryRun") ||
        (streamed && type == "Event")) {
      return api_error(req, http::status::bad_request, "InvalidParameterValueException",
                       "Unsupported invocation type: " + type);
    }
    const std::string log_type(req["X-Amz-Log-Type"]);
    if (!log_type.empty() && log_type != "None" && log_type != "Tail") {
      return api_error(req, http::status::bad_request, "InvalidParameterValueException",
                       "Unsupported log type: " + log_type);
    }
    // An empty body is an empty event; anything else must be JSON.
    if (!req.body().empty()) {
      boost::json::parse_options deep;
      deep.max_depth = 100000;
      boost::system::error_code ec;
      boost::json::parse(req.body(), ec, {}, deep);
      if (ec) {
        return api_error(req, http::status::bad_request, "InvalidRequestContentException",
                         "Could not parse request body into json: " + ec.message());
      }
    }
    std::string client_context;
    if (std::string_view encoded = req["X-Amz-Client-Context"]; !encoded.empty()) {
      if (Status s = read_client_context(encoded, &client_context); !s.ok()) {
        return api_error(req, http::status::bad_request, "InvalidRequestContentException",
                         s.message());
      }
    }
    if (type == "DryRun") {
      Response res(http::status::no_content, 11);
      res.set("x-amzn-RequestId", fresh_request_id());
      return res;
    }

    auto job = std::make_shared<Job>();
    const int number = ++numbered_;
    job->invocation.number = number;
    job->invocation.request_id = fresh_request_id();
    job->invocation.event = std::make_shared<const Event>(Event{type, req.body()});
    std::string_view trace = req["X-Amzn-Trace-Id"];
    job->invocation.trace_id = !trace.empty() ? std::string(trace) : trace_id_for(options_);
    job->invocation.client_context =
        !client_context.empty() ? client_context : options_.client_context;
    job->event = type == "Event";
    job->tail = log_type == "Tail" && !job->event;
    std::shared_ptr<EventStreamReply> stream;
    if (streamed) {
      stream = std::make_shared<EventStreamReply>(socket, job->invocation.request_id);
      job->invocation.pieces = stream;
    }
    if (!queue_.push(job)) {
      {
        std::lock_guard<std::mutex> lock(counts_mu_);
        ++counts_.refused;
      }
      Response res = api_error(req, http::status::too_many_requests, "TooManyRequestsException",
                               "Rate Exceeded.");
      res.body() = boost::json::serialize(
          boost::json::object{{"Reason", "ReservedFunctionConcurrentInvocationLimitExceeded"},
                              {"Type", "User"},
                              {"message", "Rate Exceeded."}});
      return res;
    }
    if (job->event) {
      Response res(http::status::accepted, 11);
      res.set("x-amzn-RequestId", job->invocation.request_id);
      return res;
    }
    if (stream) {
      stream->head();
      finish_stream(*job, job->wait(), *stream);
      return std::nullopt;
    }
    return reply(*job, job->wait());
  }

  // The end of a streamed invocation: a response the function did not stream goes as one
  // PayloadChunk; then InvokeComplete, with the error's type and message when it failed.
  void finish_stream(const Job& job, const Finished& f, EventStreamReply& stream) {
    const std::string& id = job.invocation.request_id;
    std::string code, details, extra_log;
    if (f.kind == Finished::Kind::kResult) {
      if (!stream.begun()) stream.bytes(f.document);
    } else if (f.kind == Finished::Kind::kError) {
      boost::system::error_code ec;
      boost::json::value doc = boost::json::parse(f.document, ec);
      const boost::json::object* members = ec ? nullptr : doc.if_object();
      const boost::json::value* type = members ? members->if_contains("errorType") : nullptr;
      const boost::json::value* message = members ? members->if_contains("errorMessage") : nullptr;
      code = type && type->is_string() && !type->as_string().empty()
                 ? std::string(type->as_string())
                 : "Unhandled";
      details = message && message->is_string() ? std::string(message->as_string()) : f.document;
    } else if (f.kind == Finished::Kind::kTimeout) {
      code = "Sandbox.Timedout";
      details = "RequestId: " + id + " Error: Task timed out after " +
                two_decimals(ms(options_.timeout) / 1000) + " seconds";
      extra_log =
          id + " Task timed out after " + two_decimals(ms(options_.timeout) / 1000) + " seconds\n";
    } else if (f.kind == Finished::Kind::kDied) {
      code = "Runtime.ExitError";
      details = "RequestId: " + id + " Error: Runtime exited with error: " + exit_text(f.how);
    } else {
      code = "ServiceException";
      details = "the local endpoint stopped during the invocation";
    }
    stream.complete(code, details,
                    job.tail ? base64_encode(log_tail(id, f, extra_log)) : std::string());
  }

  static Status read_client_context(std::string_view encoded, std::string* out) {
    const Status invalid =
        Status::error("Client context must be a valid Base64-encoded JSON object.");
    if (encoded.size() > kMaxClientContext) {
      return Status::error("Client context must be at most " + std::to_string(kMaxClientContext) +
                           " bytes of Base64-encoded JSON.");
    }
    std::string json;
    if (Status s = function_service::base64_decode(encoded, json); !s.ok()) return invalid;
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(json, ec);
    function_service::ClientContext decoded;
    if (ec || !doc.is_object() || !function_service::decode_client_context(json, decoded).ok()) {
      return invalid;
    }
    *out = boost::json::serialize(doc);
    return Status();
  }

  // The reply to a RequestResponse call once its invocation has ended.
  Response reply(const Job& job, const Finished& f) {
    const std::string& id = job.invocation.request_id;
    Response res(http::status::ok, 11);
    res.set(http::field::content_type, "application/json");
    res.set("x-amzn-RequestId", id);
    if (f.kind == Finished::Kind::kStopped) {
      Request req(http::verb::post, "/", 11);
      Response stopped = api_error(req, http::status::service_unavailable, "ServiceException",
                                   "the local endpoint stopped during the invocation", "Service");
      return stopped;
    }
    res.set("X-Amz-Executed-Version", "$LATEST");
    std::string body = f.document;
    bool function_error = f.kind != Finished::Kind::kResult;
    std::string extra_log;
    if (f.kind == Finished::Kind::kTimeout) {
      body = error_document("Sandbox.Timedout",
                            "RequestId: " + id + " Error: Task timed out after " +
                                two_decimals(ms(options_.timeout) / 1000) + " seconds");
      extra_log =
          id + " Task timed out after " + two_decimals(ms(options_.timeout) / 1000) + " seconds\n";
    } else if (f.kind == Finished::Kind::kDied) {
      body = error_document(
          "Runtime.ExitError",
          "RequestId: " + id + " Error: Runtime exited with error: " + exit_text(f.how));
      extra_log = "RequestId: " + id + " Error: Runtime exited with error: " + exit_text(f.how) +
                  "\nRuntime.ExitError\n";
    } else if (f.kind == Finished::Kind::kResult && body.size() > kMaxPayload) {
      body = error_document("Function.ResponseSizeTooLarge",
                            "Response payload size exceeded maximum allowed payload size (" +
                                std::to_string(kMaxPayload) + " bytes).");
      function_error = true;
    }
    if (function_error) res.set("X-Amz-Function-Error", "Unhandled");
    if (job.tail) res.set("X-Amz-Log-Result", base64_encode(log_tail(id, f, extra_log)));
    res.body() = std::move(body);
    return res;
  }

  static std::string error_document(std::string_view type, const std::string& message) {
    return boost::json::serialize(
        boost::json::object{{"errorMessage", message}, {"errorType", type}});
  }

  // "exit status 3" stays; "killed by SIGSEGV" reads as the service writes it.
  static std::string exit_text(const std::string& how) {
    if (how.starts_with("killed by SIG")) {
      std::string name = how.substr(13);
      for (int sig = 1; sig < 65; ++sig) {
        const char* abbrev = sigabbrev_np(sig);
        if (abbrev != nullptr && name == abbrev) {
          std::string text = strsignal(sig);
          for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return "signal: " + text;
        }
      }
    }
    return how;
  }

  // The invocation's log as the service keeps it, START to REPORT, cut to its last 4 KB.
  std::string log_tail(const std::string& id, const Finished& f, const std::string& extra) const {
    std::string log = "START RequestId: " + id + " Version: $LATEST\n" + f.output + extra;
    log += "END RequestId: " + id + "\n";
    const double took = ms(f.took);
    log += "REPORT RequestId: " + id + "\tDuration: " + two_decimals(took) +
           " ms\tBilled Duration: " + std::to_string(static_cast<long long>(std::ceil(took))) +
           " ms\tMemory Size: " + std::to_string(options_.memory_mb) +
           " MB\tMax Memory Used: " + std::to_string(f.max_memory_mb) + " MB\t";
    if (f.init) log += "Init Duration: " + two_decimals(ms(*f.init)) + " ms\t";
    log += "\n";
    if (log.size() > kLogTail) log.erase(0, log.size() - kLogTail);
    return log;
  }

  // ---- Instances ------------------------------------------------------------------------------

  struct Slot {
    std::unique_ptr<Waker> waker = std::make_unique<Waker>();
    std::unique_ptr<Side> side;
    std::unique_ptr<Instance> instance;
    std::thread thread;
  };

  Status start_instances() {
    on_stop([this] { stop(); });
    std::vector<std::future<std::string>> first_starts;
    for (int i = 1; i <= options_.concurrency; ++i) {
      Slot& slot = [this]() -> Slot& {
        std::lock_guard<std::mutex> lock(stop_mu_);
        return slots_.emplace_back();
      }();
      if (options_.rpc) {
        slot.side = make_rpc_side(options_, *slot.waker);
      } else {
        Side* side = nullptr;
        if (Status s = make_runtime_api_side(options_, *slot.waker, &side); !s.ok()) return s;
        slot.side.reset(side);
      }
      slot.instance =
          std::make_unique<Instance>(options_, *slot.side, *slot.waker, report_, i, stop_);
      queue_.add_waker(slot.waker.get());
      auto started = std::make_shared<std::promise<std::string>>();
      first_starts.push_back(started->get_future());
      slot.thread = std::thread([this, &slot, started] { run_instance(*slot.instance, started); });
    }
    for (auto& f : first_starts) {
      std::string why = f.get();
      if (!why.empty()) return Status::error(why);
    }
    return Status();
  }

  // Ends every instance's waits: at a stop signal, or when an instance could not start.
  void stop() {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
    for (Slot& slot : slots_) slot.waker->wake();
    stop_cv_.notify_all();
  }

  void stop_instances() {
    stop();
    for (Slot& slot : slots_) {
      if (slot.thread.joinable()) slot.thread.join();
    }
    Finished stopped;
    stopped.kind = Finished::Kind::kStopped;
    for (auto& job : queue_.drain()) job->finish(stopped);
  }

  // An instance's life: ready, idle until a job comes, the invocation, and again. `first` hears
  // how the first start went (empty when it worked), and ends the tool if it failed.
  void run_instance(Instance& instance, std::shared_ptr<std::promise<std::string>> first) {
    bool first_start = true;
    for (;;) {
      std::string why;
      Instance::Ready ready = instance.make_ready(&why);
      if (first_start) {
        first_start = false;
        first->set_value(ready == Instance::Ready::kFailed ? why : "");
        if (ready != Instance::Ready::kReady) return;
      }
      if (ready == Instance::Ready::kStopped) break;
      std::shared_ptr<Job> job;
      auto take = [&] { return (job = queue_.take()) != nullptr; };
      if (ready == Instance::Ready::kFailed) {
        // Starting it again failed: the next invocation gets the failure, as the service would
        // report it, and the start is tried again after it.
        report_.line(instance.index(), Label::kNote, "the function did not start again: " + why);
        if (!instance.idle_until(take)) break;
        Finished failed;
        failed.kind = Finished::Kind::kDied;
        failed.how = instance.ended_how().empty() ? why : instance.ended_how();
        failed.detail = why;
        report_.begin(instance.index(), job->invocation.request_id, "",
                      {{"requestId", job->invocation.request_id}, {"instance", instance.index()}});
        finish(instance, *job, std::move(failed));
        continue;
      }
      queue_.idle(1);
      const bool got = instance.idle_until(take);
      queue_.idle(-1);
      if (stop_) {
        if (job) {
          Finished stopped;
          stopped.kind = Finished::Kind::kStopped;
          job->finish(stopped);
        }
        break;
      }
      if (got) handle(instance, *job);
    }
    instance.stop();
  }

  void handle(Instance& instance, Job& job) {
    const Invocation& inv = job.invocation;
    report_.begin(instance.index(), inv.request_id, "",
                  {{"requestId", inv.request_id},
                   {"invocationType", job.event ? "Event" : "RequestResponse"},
                   {"instance", instance.index()}});
    report_.labelled(instance.index(), "invoke",
                     std::string(job.event ? "Event" : "RequestResponse") + " on instance " +
                         std::to_string(instance.index()) + ", " +
                         std::to_string(inv.event->body.size()) + " bytes of event");
    finish(instance, job, instance.invoke(inv));
  }

  void finish(Instance& instance, Job& job, Finished finished) {
    report_.end(instance.index(), finished);
    {
      std::lock_guard<std::mutex> lock(counts_mu_);
      if (job.event) ++counts_.events;
      switch (finished.kind) {
        case Finished::Kind::kResult:
          ++counts_.results;
          break;
        case Finished::Kind::kError:
          ++counts_.errors;
          break;
        case Finished::Kind::kTimeout:
          ++counts_.timeouts;
          break;
        case Finished::Kind::kDied:
          ++counts_.lost;
          break;
        case Finished::Kind::kStopped:
          ++counts_.cut;
          break;
      }
    }
    job.finish(std::move(finished));
  }

  void summary() {
    Counts c;
    {
      std::lock_guard<std::mutex> lock(counts_mu_);
      c = counts_;
    }
    int deaths = 0;
    for (const Slot& slot : slots_) deaths += slot.instance->deaths();
    const int total = c.results + c.errors + c.timeouts + c.lost + c.cut;
    auto plural = [](int n, const char* one, const char* many) {
      return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string line = "local_invoke: served " + plural(total, "invocation", "invocations") +
                       " on " + plural(options_.concurrency, "instance", "instances") + " over " +
                       transport() + ": " + plural(c.results, "result", "results");
    if (c.errors > 0) line += ", " + plural(c.errors, "error", "errors");
    if (c.timeouts > 0) line += ", " + std::to_string(c.timeouts) + " timed out";
    if (c.lost > 0) line += ", " + std::to_string(c.lost) + " lost to the function's end";
    if (c.cut > 0) line += ", " + std::to_string(c.cut) + " cut short by the stop";
    if (c.events > 0) line += " (" + plural(c.events, "Event call", "Event calls") + ")";
    if (c.refused > 0) line += "; " + std::to_string(c.refused) + " refused with 429";
    const int other = c.rejected - c.refused;
    if (other > 0) line += "; " + plural(other, "request", "requests") + " rejected";
    if (deaths > 0) line += "; the function died " + plural(deaths, "time", "times");
    report_.summary(line, {{"transport", options_.rpc ? "rpc" : "runtime-api"},
                           {"instances", options_.concurrency},
                           {"invocations", total},
                           {"results", c.results},
                           {"errors", c.errors},
                           {"timedOut", c.timeouts},
                           {"lost", c.lost},
                           {"cutShort", c.cut},
                           {"eventCalls", c.events},
                           {"refused", c.refused},
                           {"rejected", other},
                           {"deaths", deaths}});
  }

  const Options& options_;
  Report& report_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  asio::ip::address address_;
  int port_ = 0;
  Queue queue_;
  std::deque<Slot> slots_;  // a deque: slots stay put while threads point at them
  std::atomic<int> numbered_{0};
  std::mutex counts_mu_;
  Counts counts_;
  std::mutex stop_mu_;  // guards slots_ against stop()
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_{false};
};

}  // namespace

int serve(const Options& options, Report& report) {
  // Never destroyed: connection threads may still be at work when the tool exits.
  auto* endpoint = new Endpoint(options, report);
  return endpoint->run();
}

}  // namespace local_invoke
