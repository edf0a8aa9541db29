/*
 * Answers Invoke calls over HTTP. invoke() checks a request step by step, and the first check that
 * fails ends it with a JSON error reply. A DryRun stops once the checks pass; any other request
 * becomes a Job pushed to the instance pool. An Event is then acknowledged at once, while the
 * other calls wait for the job to finish and turn its Finished record into a plain reply or the
 * end of a stream. Both forms take the wording of abnormal endings from ending() and the log from
 * log_tail(), so they stay alike.
 */
#include "tools/local_invoke/invoke_api.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "base/base64.h"
#include "base/utf8.h"
#include "core/client_context.h"
#include "tools/local_invoke/event_stream_reply.h"
#include "tools/local_invoke/function_names.h"

namespace local_invoke {

namespace {

namespace http = boost::beast::http;
using function_service::Status;
using tcp = boost::asio::ip::tcp;

constexpr std::size_t kMaxClientContext = 3583;  // base64 bytes
// Counted in raw log bytes, before Base64: a full tail of 4096 bytes makes a header value of 5464
// characters.
constexpr std::size_t kLogTail = 4096;

// JSON text is UTF-8: bytes of a request that are not (a path's %FF) become U+FFFD.
std::string as_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = function_service::utf8_sequence_length(
        reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced
    // before the scan resumes, so "a\xFFb" keeps both letters around a single U+FFFD, and the loop
    // moves forward on every pass.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.data(), n);
      text.remove_prefix(n);
    }
  }
  return out;
}

// Used for log and message text, so 3 becomes "3.00". snprintf cuts at the buffer's size instead
// of writing past it.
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
  // The ARN must contain ":function:". The 10 added below is that marker's length, which keeps its
  // closing colon in the prefix so that a name can be appended directly.
  const std::string& arn = options.function_arn;
  std::size_t at = arn.find(":function:");
  return arn.substr(0, at + 10);
}

// Writes `out` only on success. The text must pass three checks: valid Base64, a JSON object, and
// acceptance by decode_client_context. What is handed on is the parsed document serialized again,
// so whitespace between its members is gone.
Status read_client_context(std::string_view encoded, std::string* out) {
  const Status invalid =
      Status::error("Client context must be a valid Base64-encoded JSON object.");
  // The limit applies to the encoded text and is tested before any decoding: 3583 bytes pass, 3584
  // do not.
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

std::string error_document(std::string_view type, const std::string& message) {
  return boost::json::serialize(
      boost::json::object{{"errorMessage", message}, {"errorType", type}});
}

// "exit status 3" stays; "killed by SIGSEGV" reads as the service writes it.
std::string exit_text(const std::string& how) {
  if (how.starts_with("killed by SIG")) {
    // 13 is the length of "killed by SIG", which leaves the abbreviation that sigabbrev_np uses.
    // "killed by SIGSEGV" gives "SEGV", matches signal 11 and becomes "signal: segmentation
    // fault". A name that matches no signal falls through, and the text is returned unchanged.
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

}  // namespace

std::string fresh_request_id() {
  // The generator is shared by all callers and is not thread-safe by itself, so both draws happen
  // under the lock.
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  const std::uint64_t a = random(), b = random();
  char id[40];
  // The literal 4 is the UUID version. OR-ing 0x8000 onto 14 random bits sets the variant, so the
  // fourth group starts with 8, 9, a or b. The result is 36 characters, which fits `id` with its
  // terminator.
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16 & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | (b >> 48 & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return id;
}

Response InvokeApi::error(const Request& req, http::status status, std::string_view type,
                          const std::string& message, const char* kind) {
  counts_.rejected();
  return error_reply(req, status, type, message, kind);
}

Response InvokeApi::error_reply(const Request& req, http::status status, std::string_view type,
                                const std::string& message, const char* kind) {
  Response res(status, 11);
  res.set(http::field::content_type, "application/json");
  res.set("x-amzn-ErrorType", type);
  res.set("x-amzn-RequestId", fresh_request_id());
  // The message may quote bytes taken from the request, such as the function name or a header, so
  // it is made valid UTF-8 before it goes into JSON. The report line below gets the message as it
  // came.
  res.body() = boost::json::serialize(
      boost::json::object{{"Type", kind}, {"message", as_valid_utf8(message)}});
  const std::string what = req.method_string().empty()
                               ? std::string("a request not read through")
                               : std::string(req.method_string()) + " " + std::string(req.target());
  report_.say("local_invoke: " + what + ": " + std::to_string(static_cast<int>(status)) + " " +
              std::string(type) + ": " + message);
  return res;
}

Response InvokeApi::too_large(const http::request_header<>& head) {
  // error() needs a Request only to log the method and target, so one is built from the head
  // alone, with an empty body.
  Request req(head.method(), head.target(), 11);
  return error(req, http::status::payload_too_large, "RequestEntityTooLargeException",
               "Request must be smaller than " + std::to_string(kMaxPayload) +
                   " bytes for the Invoke operation");
}

std::optional<Response> InvokeApi::invoke(const Request& req, std::string_view name,
                                          ClientConnection& connection, bool streamed) {
  // Stays empty when the target does not parse or has no Qualifier. params() yields decoded
  // values, so "?Qualifier=%24LATEST" is read as "$LATEST".
  std::string qualifier;
  if (auto parsed = boost::urls::parse_origin_form(req.target()); parsed) {
    auto found = parsed->params().find("Qualifier");
    if (found != parsed->params().end()) qualifier = (*found).value;
  }
  const Named named = name_function(arn_prefix(options_) + options_.function_name, name, qualifier);
  if (named.kind == Named::Kind::kConflict) {
    return error(req, http::status::bad_request, "InvalidParameterValueException",
                 "The derived qualifier from the function name does not match the specified "
                 "qualifier.");
  }
  if (named.kind == Named::Kind::kOther) {
    return error(req, http::status::not_found, "ResourceNotFoundException",
                 "Function not found: " + named.arn);
  }
  // A missing header and an empty one both mean RequestResponse.
  const std::string type(req["X-Amz-Invocation-Type"].empty()
                             ? std::string_view("RequestResponse")
                             : std::string_view(req["X-Amz-Invocation-Type"]));
  // A streamed call has to wait for its result, so Event is refused there; DryRun is accepted in
  // both forms.
  if ((type != "RequestResponse" && type != "Event" && type != "DryRun") ||
      (streamed && type == "Event")) {
    return error(req, http::status::bad_request, "InvalidParameterValueException",
                 "Unsupported invocation type: " + type);
  }
  const std::string log_type(req["X-Amz-Log-Type"]);
  if (!log_type.empty() && log_type != "None" && log_type != "Tail") {
    return error(req, http::status::bad_request, "InvalidParameterValueException",
                 "Unsupported log type: " + log_type);
  }
  // An empty body is an empty event; anything else must be JSON.
  if (!req.body().empty()) {
    boost::json::parse_options deep;
    // Boost.JSON stops at a nesting depth of 32 by default, which would reject valid but deeply
    // nested events. The parse only checks the syntax: its value is dropped, and the function gets
    // the body's original bytes.
    deep.max_depth = 100000;
    boost::system::error_code ec;
    boost::json::parse(req.body(), ec, {}, deep);
    if (ec) {
      return error(req, http::status::bad_request, "InvalidRequestContentException",
                   "Could not parse request body into json: " + ec.message());
    }
  }
  std::string client_context;
  if (std::string_view encoded = req["X-Amz-Client-Context"]; !encoded.empty()) {
    if (Status s = read_client_context(encoded, &client_context); !s.ok()) {
      return error(req, http::status::bad_request, "InvalidRequestContentException", s.message());
    }
  }
  // Placed after all the checks, so a DryRun reports the same request errors as a real call, yet
  // takes no invocation number and reaches no instance.
  if (type == "DryRun") {
    Response res(http::status::no_content, 11);
    res.set("x-amzn-RequestId", fresh_request_id());
    return res;
  }

  // Shared ownership lets the job outlive this call: an Event is answered below without waiting
  // for it to end.
  auto job = std::make_shared<Job>();
  // Atomic, as requests may arrive on several threads. Numbers start at 1, and a job the pool
  // turns away has still used one up.
  const int number = ++numbered_;
  job->invocation.number = number;
  job->invocation.request_id = fresh_request_id();
  job->invocation.event = std::make_shared<const Event>(Event{type, req.body()});
  std::string_view trace = req["X-Amzn-Trace-Id"];
  job->invocation.trace_id = !trace.empty() ? std::string(trace) : trace_id_for(options_);
  job->event = type == "Event";
  // The service hands a client context to synchronous invocations only.
  if (!job->event) {
    // The request's own context wins over the one from the options. An Event gets neither, though
    // a malformed context in its request has already been rejected above.
    job->invocation.client_context =
        !client_context.empty() ? client_context : options_.client_context;
  }
  job->invocation.function_arn = named.arn;
  // A tail goes back with the reply, and an Event is answered before there is any log, so the
  // header has no effect there.
  job->tail = log_type == "Tail" && !job->event;
  std::shared_ptr<EventStreamReply> stream;
  if (streamed) {
    // Attached before the push, because the job can be taken up as soon as it is in the queue. The
    // stream carries the same request ID as the invocation.
    stream = std::make_shared<EventStreamReply>(connection, job->invocation.request_id);
    job->invocation.pieces = stream;
  }
  // The job must be complete by this point. A push that is not accepted returns without calling
  // wait().
  const Queue::Pushed pushed = pool_.push(job);
  if (pushed == Queue::Pushed::kClosed) {
    return error(req, http::status::service_unavailable, "ServiceException",
                 "the local endpoint is stopping", "Service");
  }
  if (pushed == Queue::Pushed::kFull) {
    counts_.refused();
    Response res =
        error(req, http::status::too_many_requests, "TooManyRequestsException", "Rate Exceeded.");
    // error() has already set the headers, counted the request as rejected and logged it. Only the
    // body is replaced, to add the Reason member that the general error document lacks.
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
    // Called only once the pool has accepted the job, so the 503 and 429 cases above can still be
    // returned as ordinary replies.
    stream->head();
    finish_stream(*job, job->wait(), *stream);
    return std::nullopt;
  }
  return reply(req, *job, job->wait());
}

// Gives no value for kResult and kError, where the function's own document is the outcome; callers
// use that to tell the two groups apart. A timeout of 3000 ms reads as "3.00 seconds".
std::optional<InvokeApi::Ending> InvokeApi::ending(const std::string& id, const Finished& f) const {
  const std::string seconds = two_decimals(ms(options_.timeout) / 1000);
  switch (f.kind) {
    case Finished::Kind::kTimeout:
      return Ending{"Sandbox.Timedout",
                    "RequestId: " + id + " Error: Task timed out after " + seconds + " seconds",
                    id + " Task timed out after " + seconds + " seconds\n"};
    case Finished::Kind::kLost: {
      std::string message =
          "RequestId: " + id + " Error: Runtime exited with error: " + exit_text(f.how);
      // The log repeats the message on a line of its own, followed by the error type. It is built
      // first because `message` is moved from in the next statement.
      std::string log = message + "\nRuntime.ExitError\n";
      return Ending{"Runtime.ExitError", std::move(message), std::move(log)};
    }
    case Finished::Kind::kCutShort:
      return Ending{"ServiceException", "the local endpoint stopped during the invocation", ""};
    case Finished::Kind::kResult:
    case Finished::Kind::kError:
      break;
  }
  return std::nullopt;
}

// The end of a streamed invocation: a response the function did not stream goes as one
// PayloadChunk; then InvokeComplete, with the error's type and message when it failed.
void InvokeApi::finish_stream(const Job& job, const Finished& f, EventStreamReply& stream) {
  const std::string& id = job.invocation.request_id;
  // All three stay empty for a result, so complete() gets an error code only when the invocation
  // failed.
  std::string code, details, extra_log;
  if (f.kind == Finished::Kind::kResult) {
    // If the function streamed its response, the pieces have already gone out, and sending the
    // document too would repeat them.
    if (!stream.begun()) stream.bytes(f.document);
  } else if (f.kind == Finished::Kind::kError) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(f.document, ec);
    const boost::json::object* members = ec ? nullptr : doc.if_object();
    const boost::json::value* type = members ? members->if_contains("errorType") : nullptr;
    const boost::json::value* message = members ? members->if_contains("errorMessage") : nullptr;
    // Type and message fall back separately. {"errorType":"E"} gives the code "E" with the whole
    // document as details, while a document that does not parse or is no object gives "Unhandled"
    // and its raw text.
    code = type && type->is_string() && !type->as_string().empty() ? std::string(type->as_string())
                                                                   : "Unhandled";
    details = message && message->is_string() ? std::string(message->as_string()) : f.document;
  } else if (std::optional<Ending> end = ending(id, f)) {
    code = std::move(end->type);
    details = std::move(end->message);
    extra_log = std::move(end->log);
  }
  stream.complete(
      code, details,
      job.tail ? function_service::base64_encode(log_tail(id, f, extra_log)) : std::string());
}

// The reply to a RequestResponse call once its invocation has ended.
Response InvokeApi::reply(const Request& req, const Job& job, const Finished& f) {
  const std::string& id = job.invocation.request_id;
  // ending() has a value for kCutShort, so the branch below may dereference it unchecked.
  std::optional<Ending> end = ending(id, f);
  if (f.kind == Finished::Kind::kCutShort) {
    // Counted as cut short, not as a rejected request.
    return error_reply(req, http::status::service_unavailable, end->type, end->message, "Service");
  }
  Response res(http::status::ok, 11);
  res.set(http::field::content_type, "application/json");
  res.set("x-amzn-RequestId", id);
  res.set("X-Amz-Executed-Version", "$LATEST");
  // A failed invocation still answers with status 200; this header is what tells the caller that
  // the body is an error document.
  if (f.kind != Finished::Kind::kResult) res.set("X-Amz-Function-Error", "Unhandled");
  if (job.tail) {
    res.set("X-Amz-Log-Result",
            function_service::base64_encode(log_tail(id, f, end ? end->log : std::string())));
  }
  res.body() = end ? error_document(end->type, end->message) : f.document;
  return res;
}

// The invocation's log as the service keeps it, START to REPORT, cut to its last 4 KB.
std::string InvokeApi::log_tail(const std::string& id, const Finished& f,
                                const std::string& extra) const {
  // `extra` holds the lines ending() adds for a timeout or a lost process, and they belong after
  // the function's output and before END.
  std::string log = "START RequestId: " + id + " Version: $LATEST\n" + f.output + extra;
  log += "END RequestId: " + id + "\n";
  const double took = ms(f.took);
  // Billed time is rounded up to a whole millisecond: 12.34 ms is shown as "12.34 ms" and billed
  // as 13 ms.
  log += "REPORT RequestId: " + id + "\tDuration: " + two_decimals(took) +
         " ms\tBilled Duration: " + std::to_string(static_cast<long long>(std::ceil(took))) +
         " ms\tMemory Size: " + std::to_string(options_.memory_mb) +
         " MB\tMax Memory Used: " + std::to_string(f.max_memory_mb) + " MB\t";
  if (f.init) log += "Init Duration: " + two_decimals(ms(*f.init)) + " ms\t";
  log += "\n";
  // Cuts from the front, so REPORT survives and START is the first to go. The cut counts bytes and
  // may fall inside a line or a character.
  if (log.size() > kLogTail) log.erase(0, log.size() - kLogTail);
  return log;
}

}  // namespace local_invoke
