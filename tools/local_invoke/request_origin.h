// Whether a request comes from the user's own clients. A web page can send requests to a
// loopback port (a form, a fetch without a preflight), and with a rebound DNS name even read the
// answers; browsers say so in Host, Origin and Sec-Fetch-Site, which command-line clients and
// SDKs do not send. So the Host must name the endpoint (a loopback address or localhost with
// the served port, any name under --allow-remote), and an Origin or Sec-Fetch-Site must say the
// request came from the endpoint itself.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace local_invoke {

// Why `req`, addressed to `authority` (the absolute target's or Host's, "" for none), is
// refused; empty when it may run the function.
std::string foreign_request(const boost::beast::http::request<boost::beast::http::string_body>& req,
                            std::string_view authority, int port, bool allow_remote);

}  // namespace local_invoke
