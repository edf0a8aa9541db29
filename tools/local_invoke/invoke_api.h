// The Invoke API behind the serve mode's endpoint: a request's checks as the service makes them,
// its job on the instance pool, and the reply, plain (RequestResponse, Event, DryRun) or
// streamed (InvokeWithResponseStream). Error replies are the service's JSON documents.
#pragma once

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/local_invoke/client_connection.h"
#include "tools/local_invoke/instance_pool.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/report.h"
#include "tools/local_invoke/serve_counts.h"

namespace local_invoke {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The service's bound on a request's and a result's payload, with its own number in its
// messages.
constexpr std::size_t kMaxPayload = 6291556;

// A request ID of the service's form (a random UUID).
std::string fresh_request_id();

class InvokeApi {
 public:
  InvokeApi(const Options& options, Report& report, InstancePool& pool, ServeCounts& counts)
      : options_(options), report_(report), pool_(pool), counts_(counts) {}

  // Invoke (streamed: InvokeWithResponseStream) of the function named `name` in the path.
  // Returns the reply, or none when it wrote a streamed one on `connection` itself.
  std::optional<Response> invoke(const Request& req, std::string_view name,
                                 ClientConnection& connection, bool streamed);

  // An error reply of the service's shape, logged and counted as rejected.
  Response error(const Request& req, boost::beast::http::status status, std::string_view type,
                 const std::string& message, const char* kind = "User");
  // The reply to a request whose body is over kMaxPayload.
  Response too_large(const boost::beast::http::request_header<>& head);

 private:
  // How the service reports an invocation that ended without the function's own outcome, the
  // same in a plain and in a streamed reply: the error's type and message, and the lines it
  // adds to the invocation's log.
  struct Ending {
    std::string type, message, log;
  };
  std::optional<Ending> ending(const std::string& id, const Finished& f) const;
  // error() without counting the request as rejected.
  Response error_reply(const Request& req, boost::beast::http::status status, std::string_view type,
                       const std::string& message, const char* kind);
  Response reply(const Request& req, const Job& job, const Finished& f);
  void finish_stream(const Job& job, const Finished& f, class EventStreamReply& stream);
  std::string log_tail(const std::string& id, const Finished& f, const std::string& extra) const;

  const Options& options_;
  Report& report_;
  InstancePool& pool_;
  ServeCounts& counts_;
  std::atomic<int> numbered_{0};
};

}  // namespace local_invoke
