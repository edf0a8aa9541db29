// Texts for socket errors and addresses, as they appear in error messages:
// errno_text(ECONNREFUSED) is "connection refused"; address_text gives "127.0.0.1:9001" or
// "[::1]:9001". parse_ip_literal reads a numeric IPv4 or IPv6 address (no brackets, no zone).
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace function_service {

std::string errno_text(int err);
std::string address_text(const sockaddr* addr);

// AF_INET with 4 bytes or AF_INET6 with 16 bytes written to `out`; 0 when `text` is not an
// address literal.
int parse_ip_literal(std::string_view text, unsigned char out[16]);

}  // namespace function_service
