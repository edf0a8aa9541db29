// The serve mode's HTTP endpoint: it listens, reads each connection's requests on a thread of
// its own, strictly and within time-outs, refuses what does not come from the user's own
// clients, and routes the rest by path to the Invoke API; anything else is answered as the
// service answers an unknown operation.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/status.h"
#include "tools/local_invoke/client_connection.h"
#include "tools/local_invoke/function_url_api.h"
#include "tools/local_invoke/invoke_api.h"
#include "tools/local_invoke/options.h"
#include "tools/local_invoke/report.h"

namespace local_invoke {

class HttpEndpoint {
 public:
  // `report` hears when the bound of open connections is met.
  HttpEndpoint(const Options& options, InvokeApi& api, FunctionUrlApi& urls, Report& report);

  // Binds the address and port of --serve.
  function_service::Status listen();
  // "http://127.0.0.1:9000". REQUIRES: listen() succeeded.
  std::string url() const;
  // Accepts connections on a thread of its own from now on, for the rest of the tool's life.
  // REQUIRES: listen() succeeded.
  void start();
  // Waits, at most `bound`, until no routed request is still to be answered.
  void wait_for_answers(std::chrono::steady_clock::duration bound);

 private:
  class Answering;
  void accept_loop();
  void serve_connection(ClientConnection& connection);
  std::optional<Response> route(const Request& req, ClientConnection& connection);
  // An error reply, after which the connection is closed.
  void refuse(ClientConnection& connection, boost::beast::http::status status,
              std::string_view type, const std::string& message, const char* kind,
              const Request& req = Request());

  const Options& options_;
  InvokeApi& api_;
  FunctionUrlApi& urls_;
  ConnectionTable table_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::address address_;
  int port_ = 0;
  std::mutex answering_mu_;
  std::condition_variable answered_;
  int answering_ = 0;  // routed requests whose reply is not yet sent
};

}  // namespace local_invoke
