// An HTTP API behind a function URL or API Gateway: routes by method and path, JSON in and out,
// and a binary answer. The same code answers every HTTP source (events::HttpRequest).
#include <boost/json.hpp>
#include <string>

#include "function_service/events/http.h"
#include "function_service/start.h"

using namespace function_service;

events::HttpResponse handle(const events::HttpRequest& request) {
  const std::string_view path = request.path();
  if (request.method() == "GET" && path == "/orders") {
    return request.respond(200).json({{"id", request.query("id").value_or("none")}});
  }
  if (request.method() == "POST" && path == "/orders") {
    boost::system::error_code ec;
    boost::json::value order = boost::json::parse(request.body(), ec);
    if (ec || !order.is_object() || !order.as_object().contains("item")) {
      return request.respond(400).json({{"error", "the body names no item"}});
    }
    return request.respond(201)
        .cookie("last-order=1; Path=/")
        .json({{"item", order.at("item")}, {"status", "placed"}});
  }
  if (request.method() == "GET" && path == "/pixel") {
    return request.respond(200).bytes(std::string("GIF89a\x01\0\x01\0\0\0\0", 13), "image/gif");
  }
  return request.respond(404).json({{"error", "no route for " + std::string(path)}});
}

int main() {
  start(handle);  // never returns
}
