// Who may use the tool's Runtime API port, as on the service, where only the function's own
// processes reach it: by the address they were given, never from a web page, and with no more
// polls than the concurrency the function was told.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

#include "tools/local_invoke/options.h"

namespace local_invoke {

// The concurrency the function is told (an --env value beats the tool's own environment), as
// the runtime reads it: a positive decimal number up to 256, anything else 1.
int told_concurrency(const Options& options);

// Why a request with this head is refused, or empty: one for another host than `address`, or
// one a browser sent.
std::string head_refusal(const boost::beast::http::request_header<>& head,
                         const std::string& address);

// Why the connection `fd` is refused, or empty when its peer is a process of `group` or there
// is no telling (without /proc; the bound on polls still holds).
std::string peer_refusal(int fd, pid_t group);

// Answers 403 with the reason and closes the exchange; a failed write is the peer's loss.
void reply_refused(boost::asio::ip::tcp::socket& socket, const std::string& why);

}  // namespace local_invoke
