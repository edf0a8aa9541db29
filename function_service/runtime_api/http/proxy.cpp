/*
 * Decides for each request whether it goes direct or through a proxy, from settings parsed once at
 * construction. The constructor records failures as a Status instead of reporting them, and
 * choose() returns them only to the requests they concern. choose() tests in a fixed order: no
 * proxy named, refusal under CGI, loopback and exceptions, then an unusable proxy value. Hosts are
 * compared in lower case, and as bytes when they are IP literals.
 */
#include "runtime_api/http/proxy.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/net_text.h"
#include "runtime_api/http/url_target.h"

namespace function_service {
namespace {

// An empty variable counts as unset. The view points into the environment, so it must be copied
// before the environment changes.
std::string_view env(const char* upper, const char* lower_name) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower_name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// "localhost", 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool is_loopback(std::string_view host) {
  if (ascii_lowercase(host) == "localhost") return true;
  unsigned char a[16];
  int family = parse_ip_literal(host, a);
  if (family == AF_INET) return a[0] == 127;
  if (family == AF_INET6) {
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kOne, 16) == 0) return true;
    return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
  }
  return false;
}

// Compares the leading bits of two addresses: whole bytes first, then the top bits of the next
// one. For a prefix of 20, two bytes are compared and the third under mask 0xf0. bits must not
// exceed the address length.
bool prefix_equal(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  int rest = bits % 8;
  // Needed at full length: with 128 bits, a[16] would lie past the end.
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

ProxyConfig ProxyConfig::from_environment() {
  const char* method = std::getenv("REQUEST_METHOD");
  return ProxyConfig(env("HTTP_PROXY", "http_proxy"), env("NO_PROXY", "no_proxy"),
                     method != nullptr && *method != '\0');
}

ProxyConfig::ProxyConfig(std::string_view proxy, std::string_view no_proxy, bool cgi) {
  proxy = trim_blanks(proxy);
  // named_ stays false, so choose() sends everything direct and the exceptions need not be read.
  if (proxy.empty()) return;
  named_ = true;
  if (cgi) {
    refused_ = Status::error(
        "refusing to use the HTTP_PROXY variable while REQUEST_METHOD is set (a CGI "
        "environment, where it may come from a request header)");
    return;
  }
  // The exceptions are read before the proxy value, which may be unusable: a request that
  // goes direct never needs it.
  parse_no_proxy(no_proxy);
  parse_proxy(proxy);
}

void ProxyConfig::parse_proxy(std::string_view proxy) {
  std::string text(proxy);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // parsed refers to the characters of text, which must outlive it.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    unusable_ = Status::error("invalid proxy address \"" + std::string(proxy) +
                              "\": " + parsed.error().message());
    return;
  }
  if (ascii_lowercase(parsed->scheme()) != "http") {
    unusable_ = Status::error("unsupported proxy scheme \"" + std::string(parsed->scheme()) + "\"");
    return;
  }
  if (parsed->encoded_host().empty()) {
    unusable_ = Status::error("invalid proxy address \"" + std::string(proxy) + "\": no host");
    return;
  }
  if (Status s = check_port(parsed->port()); !s.ok()) {
    unusable_ =
        Status::error("invalid proxy address \"" + std::string(proxy) + "\": " + s.message());
    return;
  }
  endpoint_.port = parsed->port().empty() ? "80" : std::string(parsed->port());
  endpoint_.host = parsed->host_type() == boost::urls::host_type::ipv6
                       ? parsed->host_ipv6_address().to_string()
                       : std::string(parsed->host_address());
}

void ProxyConfig::parse_no_proxy(std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string item = ascii_lowercase(trim_blanks(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (item.empty()) continue;
    Entry e{};
    if (item == "*") {
      e.kind = Entry::Kind::kAll;
      no_proxy_.push_back(e);
      continue;
    }
    std::size_t slash = item.find('/');
    if (slash != std::string::npos) {
      char* end = nullptr;
      std::string bits = item.substr(slash + 1);
      long n = std::strtol(bits.c_str(), &end, 10);
      e.family = parse_ip_literal(std::string_view(item).substr(0, slash), e.addr);
      int max = e.family == AF_INET ? 32 : 128;
      if (e.family == 0 || bits.empty() || *end != '\0' || n < 0 || n > max) continue;
      e.kind = Entry::Kind::kBlock;
      e.prefix = static_cast<int>(n);
      no_proxy_.push_back(e);
      continue;
    }
    std::string_view host = item;
    if (host.front() == '[') {  // "[v6]" or "[v6]:port"
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view after = host.substr(close + 1);
      if (after.size() > 1 && after.front() == ':') e.port = after.substr(1);
      host = host.substr(1, close - 1);
    } else if (std::size_t colon = host.find(':');
               colon != std::string_view::npos && host.find(':', colon + 1) == host.npos) {
      // Exactly one colon separates a port, as in "example.com:8080"; two or more mean a bare IPv6
      // address, which stays whole.
      e.port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    e.family = parse_ip_literal(host, e.addr);
    if (e.family != 0) {
      e.kind = Entry::Kind::kAddress;
    } else if (host.substr(0, 2) == "*.") {
      e.kind = Entry::Kind::kSubdomains;
      // Keeps the dot, so "*.example.com" and ".example.com" are stored alike.
      e.host = host.substr(1);
    } else if (host.front() == '.') {
      e.kind = Entry::Kind::kSubdomains;
      e.host = host;
    } else {
      e.kind = Entry::Kind::kDomain;
      e.host = host;
    }
    no_proxy_.push_back(e);
  }
}

bool ProxyConfig::excepted(std::string_view host_in, std::string_view port) const {
  std::string host = ascii_lowercase(host_in);
  unsigned char addr[16];
  // Zero means host is a name; addr is then not read, since address and block entries have a
  // non-zero family.
  int family = parse_ip_literal(host, addr);
  for (const Entry& e : no_proxy_) {
    if (!e.port.empty() && e.port != port) continue;
    switch (e.kind) {
      case Entry::Kind::kAll:
        return true;
      case Entry::Kind::kBlock:
        if (family == e.family && prefix_equal(addr, e.addr, e.prefix)) return true;
        break;
      case Entry::Kind::kAddress:
        if (family == e.family && std::memcmp(addr, e.addr, family == AF_INET ? 4 : 16) == 0) {
          return true;
        }
        break;
      case Entry::Kind::kSubdomains:
        if (family == 0 && host.size() > e.host.size() &&
            host.compare(host.size() - e.host.size(), e.host.size(), e.host) == 0) {
          return true;
        }
        break;
      case Entry::Kind::kDomain:
        // A suffix counts only at a label boundary. With "example.com" (11 characters),
        // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches; "badexample.com" has
        // 'd' at index 2 and does not.
        if (family == 0 &&
            (host == e.host ||
             (host.size() > e.host.size() && host[host.size() - e.host.size() - 1] == '.' &&
              host.compare(host.size() - e.host.size(), e.host.size(), e.host) == 0))) {
          return true;
        }
        break;
    }
  }
  return false;
}

// The pointer set in via refers to a member of this config, so the config must stay alive and in
// place while it is used.
Status ProxyConfig::choose(std::string_view host, std::string_view port,
                           const ProxyEndpoint** via) const {
  *via = nullptr;
  if (!named_) return Status();
  if (!refused_.ok()) return refused_;
  if (is_loopback(host) || excepted(host, port)) return Status();
  if (!unusable_.ok()) return unusable_;
  *via = &endpoint_;
  return Status();
}

}  // namespace function_service
