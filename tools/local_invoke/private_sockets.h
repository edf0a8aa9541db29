// Listening and accepted TCP sockets that a started function never inherits, and no other
// descriptor either. Asio opens and
// accepts without close-on-exec, and a flag set afterwards leaves a moment in which a function
// started from another thread keeps the descriptor (and with it a port or a caller's
// connection), so these ask the kernel for the flag at creation.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace local_invoke {

// Opens `acceptor` on `at`, binds and listens. Errors in `ec`.
void listen_privately(boost::asio::ip::tcp::acceptor& acceptor,
                      const boost::asio::ip::tcp::endpoint& at, bool reuse_address,
                      boost::system::error_code& ec);

// Waits for the next connection and puts it in `socket` (closed before). Errors in `ec`.
// REQUIRES: `acceptor` listens and is blocking.
void accept_privately(boost::asio::ip::tcp::acceptor& acceptor,
                      boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

// Marks every descriptor above standard error close-on-exec, those the tool inherited among
// them.
void keep_inherited_descriptors_from_functions();

}  // namespace local_invoke
