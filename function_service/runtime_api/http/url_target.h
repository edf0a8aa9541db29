// Where a request goes: an absolute "http://host[:port]/path?query" URL taken apart into what
// the connection, the request line and Host need, bytes a URI may not hold percent-encoded and
// control bytes refused. Also the checks on request-line tokens and the resolution of a
// redirect's Location against the URL it answered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

struct HttpTarget {
  std::string host;       // to connect to and to match proxy rules (no brackets)
  std::string port;       // decimal
  std::string authority;  // the Host header: host[:port] as the URL gave it
  std::string path;       // origin form: encoded path and query
};

// A URL's port, the digits after "host:": empty (the scheme's own) or 1 to 65535. Anything
// else is refused before it can reach a resolver, which would wrap it onto another port.
Status check_port(std::string_view port);

// Fills `t` from `url`; `scratch` holds the encoded form while it is parsed.
Status parse_url(std::string_view url, std::string& scratch, HttpTarget& t);

// Where the path of an absolute URL begins (past "scheme://authority"), or 0 without "://".
std::size_t path_start(std::string_view url);

// A path that needs neither encoding nor checking: path characters only, no query or escape.
bool plain_path(std::string_view path);

// The absolute URL `location` names when met in the reply to `base`, without fragment.
Status resolve_location(std::string_view base, std::string_view location, std::string& out);

}  // namespace function_service
