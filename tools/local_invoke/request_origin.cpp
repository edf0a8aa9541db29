/*
 * Tests a request in three steps and returns the first objection as text, or an empty string when
 * none applies: the authority it was addressed to, then its Origin, then its Sec-Fetch-Site. No
 * state is kept between calls. allow_remote lifts only the first test, so browser headers are
 * still checked when other names are served.
 */
#include "tools/local_invoke/request_origin.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

namespace local_invoke {

namespace {

namespace http = boost::beast::http;

bool loopback_name(std::string_view host) {
  if (boost::beast::iequals(host, "localhost")) return true;
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::string foreign_request(const http::request<http::string_body>& req, std::string_view authority,
                            int port, bool allow_remote) {
  if (!authority.empty() && !allow_remote) {
    auto parsed = boost::urls::parse_authority(authority);
    const std::string host = parsed ? std::string(parsed->encoded_host()) : "";
    // Without a port the authority means HTTP's default, so plain "localhost" matches only an
    // endpoint served on 80.
    const int named_port =
        parsed && parsed->has_port() ? static_cast<int>(parsed->port_number()) : 80;
    if (!parsed || !loopback_name(host) || named_port != port) {
      return "Host " + std::string(authority) +
             " does not name this endpoint (a loopback "
             "address or localhost, port " +
             std::to_string(port) +
             "): the request may come from a web page (--allow-remote serves other names)";
    }
  }
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    if (authority.empty() ||
        !boost::beast::iequals(origin->value(), "http://" + std::string(authority))) {
      return "a request from the web page of origin " + std::string(origin->value()) +
             " is refused: only local clients may call this endpoint";
    }
  }
  if (auto site = req.find("Sec-Fetch-Site"); site != req.end()) {
    // "same-site" is refused too, since a page on another port of localhost counts as that.
    if (!boost::beast::iequals(site->value(), "same-origin") &&
        !boost::beast::iequals(site->value(), "none")) {
      return "a request from a web page (Sec-Fetch-Site: " + std::string(site->value()) +
             ") is refused: only local clients may call this endpoint";
    }
  }
  return "";
}

}  // namespace local_invoke
