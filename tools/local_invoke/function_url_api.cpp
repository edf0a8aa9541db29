/*
 * Serves a function URL request by queueing it as a job and blocking the calling thread until that
 * job is finished. The request becomes an event, and the job carries it to the pool with a sink
 * that may write to the connection while this thread waits. Afterwards the sink is asked first:
 * once a head has gone out, there is nothing left to return. Otherwise the finished document is
 * mapped to one response, and a failure at that stage becomes a 502 whose cause goes only to the
 * report.
 */
#include "tools/local_invoke/function_url_api.h"

#include <boost/json.hpp>
#include <chrono>
#include <memory>

#include "tools/function_url/function_url.h"
#include "tools/local_invoke/function_url_reply.h"

namespace local_invoke {
namespace {

namespace http = boost::beast::http;
using function_service::Status;
using function_service::tools::function_url_event;
using function_service::tools::url_response_from_head;
using function_service::tools::url_response_from_result;
using function_service::tools::UrlRequest;
using function_service::tools::UrlResponse;

// The account of an ARN "arn:aws:lambda:REGION:ACCOUNT:function:NAME".
std::string account_of(const std::string& arn) {
  // Each search starts one past the last colon, so four rounds stop at the colon before the
  // account. In "arn:aws:lambda:us-east-1:123456789012:function:f" that is index 24, and the
  // digits up to the next colon are returned. An ARN with fewer than four colons gives "".
  std::size_t at = 0;
  for (int field = 0; field < 4 && at != std::string::npos; ++field) at = arn.find(':', at + 1);
  if (at == std::string::npos) return "";
  const std::size_t end = arn.find(':', at + 1);
  return arn.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

Response answer(const UrlResponse& url, const std::string& id) {
  Response res(static_cast<http::status>(url.status), 11);
  // insert keeps fields that share a name, which several cookies need; the request id is put in
  // with set, so it replaces one the function sent.
  for (const auto& [name, value] : url.headers) res.insert(name, value);
  for (const std::string& cookie : url.cookies) res.insert(http::field::set_cookie, cookie);
  res.set("x-amzn-RequestId", id);
  // These statuses have no body in HTTP.
  if (url.status != 204 && url.status != 304) res.body() = url.body;
  // Comes after the body is set, since Content-Length is derived from it. Beast throws here for a
  // 204 or 304 that has a body.
  res.prepare_payload();
  return res;
}

}  // namespace

Response FunctionUrlApi::bad_gateway(const Request& req, const std::string& id,
                                     const std::string& why) {
  report_.say("local_invoke: " + std::string(req.method_string()) + " " +
              std::string(req.target()) + ": 502: " + why);
  Response res(http::status::bad_gateway, 11);
  res.set(http::field::content_type, "application/json");
  res.set("x-amzn-RequestId", id);
  res.body() = R"({"Message":"Internal Server Error"})";
  res.prepare_payload();
  return res;
}

std::optional<Response> FunctionUrlApi::serve(const Request& req, ClientConnection& connection) {
  // The first segment names the function; the rest is the path the URL was asked for.
  std::string_view rest = req.target();
  // Cuts by length without looking, so it relies on the caller having matched the prefix.
  rest.remove_prefix(kFunctionUrlPrefix.size());
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view name = rest.substr(0, end);
  // "/lambda-url/f/a?x=1" gives the name "f" and the target "/a?x=1"; "/lambda-url/f?x=1" gives
  // "/?x=1", and "/lambda-url/f" gives "/".
  std::string target(end == std::string_view::npos ? "" : rest.substr(end));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (name != options_.function_name) {
    return api_.error(req, http::status::not_found, "ResourceNotFoundException",
                      "no function URL for " + std::string(name) + "; this endpoint serves " +
                          options_.function_name);
  }

  UrlRequest url;
  url.method = std::string(req.method_string());
  url.target = std::move(target);
  for (const auto& field : req) url.headers.emplace_back(field.name_string(), field.value());
  url.body = req.body();
  url.source_ip = "127.0.0.1";
  // This one id names the invocation, the streamed head and the single-piece reply alike.
  url.request_id = fresh_request_id();
  url.url_id = options_.function_name;
  url.region = options_.region;
  url.account_id = account_of(options_.function_arn);
  url.time = std::chrono::system_clock::now();

  auto job = std::make_shared<Job>();
  job->invocation.request_id = url.request_id;
  job->invocation.event = std::make_shared<const Event>(
      Event{"function URL " + url.method + " " + url.target, function_url_event(url)});
  // A missing field reads as empty, and only then is a trace id made up.
  std::string_view trace = req["X-Amzn-Trace-Id"];
  job->invocation.trace_id = !trace.empty() ? std::string(trace) : trace_id_for(options_);
  job->invocation.client_context = options_.client_context;
  auto reply = std::make_shared<FunctionUrlReply>(connection, url.request_id);
  job->invocation.pieces = reply;
  const Queue::Pushed pushed = pool_.push(job);
  if (pushed == Queue::Pushed::kClosed) {
    return api_.error(req, http::status::service_unavailable, "ServiceException",
                      "the local endpoint is stopping", "Service");
  }
  if (pushed == Queue::Pushed::kFull) {
    return api_.error(req, http::status::too_many_requests, "TooManyRequestsException",
                      "Rate Exceeded.");
  }
  const Finished finished = job->wait();
  // finish() must run before refused(), because it is what marks a stream that ended without its
  // head as refused. It also comes before the outcome is looked at: with the head sent, the status
  // can no longer change, even if the invocation failed.
  if (reply->finish()) return std::nullopt;
  if (reply->refused()) {
    return bad_gateway(req, url.request_id, "the function's streamed head is not a valid one");
  }
  if (finished.kind != Finished::Kind::kResult) {
    return bad_gateway(req, url.request_id,
                       std::string("the invocation ended with ") + outcome_name(finished.kind));
  }
  UrlResponse response;
  // Over the legacy RPC interface a streamed answer comes whole, its head first.
  const std::string& document = finished.document;
  const std::size_t separator = document.find(function_service::tools::kHeadSeparator);
  // The whole document is tried as an ordinary result first. The split at the separator is only a
  // fallback, and if that fails too, the error reported is the one from this first attempt.
  Status made = url_response_from_result(document, &response);
  if (!made.ok() && separator != std::string::npos &&
      url_response_from_head(std::string_view(document).substr(0, separator), &response).ok()) {
    response.body = document.substr(separator + function_service::tools::kHeadSeparator.size());
    made = Status();
  }
  if (!made.ok()) return bad_gateway(req, url.request_id, made.message());
  return answer(response, url.request_id);
}

}  // namespace local_invoke
