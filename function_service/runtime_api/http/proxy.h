// Proxy choice for the HTTP client. The proxy comes from HTTP_PROXY (or http_proxy when that is
// unset or empty), exceptions from NO_PROXY (or no_proxy), read when a config is made. A named
// proxy together with a non-empty REQUEST_METHOD (a CGI program, whose HTTP_PROXY may be a
// request header in disguise) makes every request fail. Otherwise "localhost", loopback
// addresses and hosts NO_PROXY excepts go direct, even when the proxy value is one the client
// cannot use (a scheme other than http, or malformed): only a request that would go through it
// fails. NO_PROXY entries, comma separated: "*" (everything), a domain ("example.com" matches it
// and its subdomains; ".example.com" and "*.example.com" only subdomains), an IP address, or a
// CIDR block; a domain or address may carry ":port", then only that port matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace function_service {

// Where to connect for a proxied request.
struct ProxyEndpoint {
  std::string host;  // without brackets
  std::string port;  // decimal
};

class ProxyConfig {
 public:
  ProxyConfig() = default;  // no proxy
  ProxyConfig(std::string_view proxy, std::string_view no_proxy, bool cgi);
  static ProxyConfig from_environment();

  // For a request to `host` (without brackets) and `port` (decimal, never empty): sets `*via`
  // to the proxy to connect to, or to nullptr to go direct. Direct or proxy is decided first;
  // fails only when the request would need a proxy it cannot use, or in CGI.
  Status choose(std::string_view host, std::string_view port, const ProxyEndpoint** via) const;

 private:
  struct Entry {
    enum class Kind { kAll, kDomain, kSubdomains, kAddress, kBlock } kind;
    std::string host;  // lower case; for kSubdomains with its leading dot
    unsigned char addr[16] = {};
    int family = 0;
    int prefix = 0;    // kBlock: bits
    std::string port;  // empty: any
  };
  void parse_proxy(std::string_view proxy);
  void parse_no_proxy(std::string_view no_proxy);
  bool excepted(std::string_view host, std::string_view port) const;

  bool named_ = false;
  Status refused_;   // a proxy named in CGI: every request fails
  Status unusable_;  // the proxy value cannot be used: only requests that need it fail
  ProxyEndpoint endpoint_;
  std::vector<Entry> no_proxy_;
};

}  // namespace function_service
