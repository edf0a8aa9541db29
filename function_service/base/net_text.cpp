/*
 * Turns error numbers and socket addresses into text through the C library, reads numeric
 * addresses back into bytes, and compares host names with localhost. The functions share no state
 * and work in buffers on the stack.
 */
#include "base/net_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"

namespace function_service {

std::string errno_text(int err) {
  char buf[256];
  // The text may be a constant string elsewhere, with `buf` untouched, so the returned pointer is
  // used and not `buf`.
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
  for (char& c : text) c = ascii_lower(c);
  return text;
}

std::string address_text(const sockaddr* addr) {
  // Stays "?" if inet_ntop fails.
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  const bool v4 = addr->sa_family == AF_INET;
  // Any family but AF_INET is read as a sockaddr_in6, so `addr` must be of one of these two.
  if (v4) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  char text[INET6_ADDRSTRLEN + 16];
  std::snprintf(text, sizeof text, v4 ? "%s:%u" : "[%s]:%u", host, static_cast<unsigned>(port));
  return text;
}

int parse_ip_literal(std::string_view text, unsigned char out[16]) {
  char buf[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buf) return 0;
  std::memcpy(buf, text.data(), text.size());
  // inet_pton needs a terminating zero, which a string_view does not promise; the size check above
  // keeps room for it.
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET, buf, out) == 1) return AF_INET;
  if (inet_pton(AF_INET6, buf, out) == 1) return AF_INET6;
  return 0;
}

bool is_localhost_name(std::string_view host) {
  // Drops a single dot: "localhost." matches, "localhost.." does not.
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size()) return false;
  const std::string_view tail = host.substr(host.size() - kName.size());
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (ascii_lower(tail[i]) != kName[i]) return false;
  }
  if (host.size() == kName.size()) return true;
  // A label of its own: "api.localhost", not "mylocalhost"; no empty label before it.
  return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
         host[host.size() - kName.size() - 2] != '.';
}

}  // namespace function_service
