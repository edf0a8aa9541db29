/*
 * Splits an absolute http URL into the strings a connection and request line need, and resolves
 * redirect locations to absolute URLs. Both paths refuse control bytes first, then percent-encode
 * from where path_start puts the path, and only then let Boost.URL parse. The parsed views borrow
 * from the input or scratch text, so results are copied into the caller's strings.
 */
#include "runtime_api/http/url_target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>

#include "base/ascii.h"
#include "base/quote.h"
#include "runtime_api/http/percent_encoding.h"

namespace function_service {

namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative and count as
    // control bytes.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::size_t path_start(std::string_view url) {
  std::size_t p = url.find("://");
  if (p == std::string_view::npos) return 0;
  std::size_t end = url.find_first_of("/?#", p + 3);
  return end == std::string_view::npos ? url.size() : end;
}

bool plain_path(std::string_view path) {
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  for (unsigned char c : path) {
    if (!path_char(c)) return false;
  }
  return true;
}

Status check_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      value = 0;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping here keeps a long digit string from wrapping the 32-bit value back into range;
    // "65536" leaves with 65536 and is refused below. Leading zeros pass, so "080" counts as 80.
    if (value > 65535) break;
  }
  if (port.empty() || (value >= 1 && value <= 65535)) return Status();
  std::string written = ":";
  written += port;
  return Status::error("invalid port " + quote(written) + " after host");
}

Status parse_url(std::string_view url, std::string& scratch, HttpTarget& t) {
  if (has_control(url)) return Status::error("invalid control character in url");
  std::string_view text = percent_encoded_from(url, path_start(url), scratch);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Status::error("parse " + quote(url) + ": " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  if (!equals_ignoring_ascii_case(u.scheme(), "http")) {
    return Status::error("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (u.encoded_host().empty()) return Status::error("http: no host in request url");
  std::string_view host = u.encoded_host_address();  // without brackets
  if (host.find('%') == std::string_view::npos) {
    t.host.assign(host);
  } else {
    // An escaped host is stored decoded, since this string is what gets connected to; the
    // authority below keeps the escapes.
    t.host = u.host_address();
  }
  if (Status s = check_port(u.port()); !s.ok()) {
    return Status::error("parse " + quote(url) + ": " + s.message());
  }
  if (u.port().empty()) {
    t.port = "80";
  } else {
    t.port = u.port();
  }
  t.authority = u.encoded_host_and_port();
  if (!t.authority.empty() && t.authority.back() == ':') t.authority.pop_back();
  t.path = u.encoded_path();
  if (t.path.empty()) t.path = "/";
  // Tests for presence, not content, so "/a?" keeps its bare question mark. The fragment is never
  // copied.
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return Status();
}

Status resolve_location(std::string_view base, std::string_view location, std::string& out) {
  if (has_control(location)) return Status::error("invalid control character in location");
  std::string base_scratch, ref_scratch;
  auto b = boost::urls::parse_uri(percent_encoded_from(base, path_start(base), base_scratch));
  auto r = boost::urls::parse_uri_reference(
      percent_encoded_from(location, path_start(location), ref_scratch));
  if (!b || !r) {
    // When both fail to parse, the base's error is the one given.
    return Status::error("failed to parse location header " + quote(location) + ": " +
                         (b ? r.error() : b.error()).message());
  }
  boost::urls::url dest;
  auto resolved = boost::urls::resolve(*b, *r, dest);
  if (!resolved) {
    return Status::error("failed to resolve location header " + quote(location) + ": " +
                         resolved.error().message());
  }
  dest.remove_fragment();
  out.assign(dest.buffer());
  return Status();
}

}  // namespace function_service
