// Request URLs of the Runtime API client. A URL has two forms: the text as built (what log
// messages show) and the wire form sent to the HTTP client. Only a request ID is ever encoded:
// bytes a path may not hold (space, '"', '<', '>', '\', '^', '`', '{', '|', '}', '[', ']',
// non-ASCII) and '?' and '#', which would start a query or fragment, are percent-encoded, so the ID
// stays within its path segments. Control bytes in a request ID are refused rather than encoded: a
// service that sends them is not to be trusted with the request line.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace function_service {

// Checks that `url` is an absolute URL with an authority the HTTP client can use.
Status check_url(std::string_view url);

// The Runtime API's URLs, built and checked once when the transport starts.
struct ApiUrls {
  explicit ApiUrls(std::string_view address);

  std::string base;  // "http://" + address + "/2018-06-01/runtime/invocation/"
  std::string poll;  // base + "next"
  Status valid;      // whether `poll`, and so `base` as the prefix of every report URL, is one
};

// Builds base + request_id + suffix into `text` and its wire form into `wire`, reusing their
// capacity. `base` is a checked URL ending in '/' and `suffix` a path, so only the request ID is
// checked: a control byte or a malformed escape in it fails. `text` is filled either way, for
// the message.
Status build_report_url(std::string_view base, std::string_view request_id, std::string_view suffix,
                        std::string& text, std::string& wire);

}  // namespace function_service
