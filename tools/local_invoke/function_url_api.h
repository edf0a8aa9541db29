// Function URLs served locally: a plain HTTP request to /lambda-url/<function>/<path> becomes
// the function URL event (payload 2.0), and the function's answer the HTTP response, as the
// service's URL endpoint maps them; a streamed answer goes out as a chunked response, head
// first. An answer that cannot be a valid response, a failed invocation, a time-out or a death
// is a 502, as the service answers one.
#pragma once

#include <optional>
#include <string_view>

#include "tools/local_invoke/client_connection.h"
#include "tools/local_invoke/instance_pool.h"
#include "tools/local_invoke/invoke_api.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/report.h"

namespace local_invoke {

inline constexpr std::string_view kFunctionUrlPrefix = "/lambda-url/";

class FunctionUrlApi {
 public:
  FunctionUrlApi(const Options& options, Report& report, InstancePool& pool, InvokeApi& api)
      : options_(options), report_(report), pool_(pool), api_(api) {}

  // Returns the reply, or none when it wrote a streamed one on `connection` itself.
  // REQUIRES: req.target() starts with kFunctionUrlPrefix.
  std::optional<Response> serve(const Request& req, ClientConnection& connection);

 private:
  Response bad_gateway(const Request& req, const std::string& id, const std::string& why);

  const Options& options_;
  Report& report_;
  InstancePool& pool_;
  InvokeApi& api_;
};

}  // namespace local_invoke
