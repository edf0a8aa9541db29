// The serve mode's HTTP endpoint: it listens, reads each connection's requests on a thread of
// its own, and routes them by path to the Invoke API; anything else is answered as the service
// answers an unknown operation.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>

#include "base/status.h"
#include "tools/local_invoke/invoke_api.h"
#include "tools/local_invoke/options.h"

namespace local_invoke {

class HttpEndpoint {
 public:
  HttpEndpoint(const Options& options, InvokeApi& api) : options_(options), api_(api) {}

  // Binds the address and port of --serve.
  function_service::Status listen();
  // "http://127.0.0.1:9000". REQUIRES: listen() succeeded.
  std::string url() const;
  // Accepts connections on a thread of its own from now on, for the rest of the tool's life.
  // REQUIRES: listen() succeeded.
  void start();

 private:
  void accept_loop();
  void serve_connection(boost::asio::ip::tcp::socket socket);
  std::optional<Response> route(const Request& req, boost::asio::ip::tcp::socket& socket);

  const Options& options_;
  InvokeApi& api_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::address address_;
  int port_ = 0;
};

}  // namespace local_invoke
