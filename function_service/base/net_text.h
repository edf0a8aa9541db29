// Texts for socket errors and addresses, as they appear in error messages:
// errno_text(ECONNREFUSED) is "connection refused"; address_text gives "127.0.0.1:9001" or
// "[::1]:9001". parse_ip_literal reads a numeric IPv4 or IPv6 address (no brackets, no zone).
// is_localhost_name tells the loopback names, which are answered without a name service.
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

// True for "localhost" and the names under it ("api.localhost"), in any case and with or without
// a final dot: always the loopback addresses (RFC 6761, 6.3), so a static program need not load
// the C library's name-service modules, which may be missing or of another version.
bool is_localhost_name(std::string_view host);

}  // namespace function_service
