// Texts for socket errors and addresses, as they appear in error messages:
// errno_text(ECONNREFUSED) is "connection refused"; address_text gives "127.0.0.1:9001" or
// "[::1]:9001".
#pragma once

#include <sys/socket.h>

#include <string>

namespace function_service {

std::string errno_text(int err);
std::string address_text(const sockaddr* addr);

}  // namespace function_service
