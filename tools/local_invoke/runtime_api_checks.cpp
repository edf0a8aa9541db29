/*
 * Answers small questions for the Runtime API port: how many invocations at once the function was
 * told to expect, and whether a request or its connection should be refused. Both refusal checks
 * return the reason, or an empty string to let it pass, and reply_refused sends such a reason as a
 * 403.
 */
#include "tools/local_invoke/runtime_api_checks.h"

// g++ warns that ThreadSanitizer does not see Asio's fences; nothing here is shared.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>

#include "tools/local_invoke/peer_process.h"
#include "tools/local_invoke/report.h"

namespace local_invoke {

namespace http = boost::beast::http;

// The option's variable hides the tool's own environment, even when it is empty. "8" gives 8,
// while "0" and "4x" give 1.
int told_concurrency(const Options& options) {
  const char* value = nullptr;
  auto given = options.env.find("AWS_LAMBDA_MAX_CONCURRENCY");
  if (given != options.env.end()) {
    value = given->second.c_str();
  } else {
    value = std::getenv("AWS_LAMBDA_MAX_CONCURRENCY");
  }
  if (value == nullptr || *value == '\0') return 1;
  int n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 1;
    n = n * 10 + (*p - '0');
    // Stopping here also keeps a long run of digits from overflowing n.
    if (n > 256) return 256;
  }
  return n > 0 ? n : 1;
}

std::string head_refusal(const http::request_header<>& head, const std::string& address) {
  // The match is exact: localhost is refused when the address is spelled 127.0.0.1.
  if (head[http::field::host] != address) {
    return "a request for host \"" + preview(head[http::field::host], 64) + "\", not " + address;
  }
  if (head.count(http::field::origin) > 0 || head.count("Sec-Fetch-Site") > 0 ||
      head.count("Sec-Fetch-Mode") > 0) {
    return "a request from a web page";
  }
  return "";
}

std::string peer_refusal(int fd, pid_t group) {
  std::string who;
  switch (peer_in_group(fd, group, &who)) {
    case Peer::kInGroup:
    case Peer::kUnknown:
      return "";
    case Peer::kElsewhere:
      break;
  }
  return "a connection from " + who;
}

void reply_refused(boost::asio::ip::tcp::socket& socket, const std::string& why) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(http::status::forbidden);
  res.keep_alive(false);
  res.set(http::field::content_type, "application/json");
  res.body() = boost::json::serialize(
      boost::json::value{{"errorMessage", "refused: " + why}, {"errorType", "AccessDenied"}});
  // Sets Content-Length from the body, so it comes after the body is assigned.
  res.prepare_payload();
  boost::system::error_code ec;
  // The error is dropped: the peer may have gone, and nothing depends on the answer arriving.
  http::write(socket, res, ec);
}

}  // namespace local_invoke
