#include "runtime_api/urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/hex.h"
#include "base/quote.h"
#include "runtime_api/http/percent_encoding.h"
#include "runtime_api/http/url_target.h"

namespace function_service {
namespace {

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

constexpr std::string_view kApiPath = "/2018-06-01/runtime/invocation/";

}  // namespace

ApiUrls::ApiUrls(std::string_view address)
    : base("http://" + std::string(address) + std::string(kApiPath)),
      poll(base + "next"),
      valid(check_url(poll)) {}

Status check_url(std::string_view url) {
  for (char c : url) {
    if (is_control(static_cast<unsigned char>(c))) {
      return Status::error("invalid control character in URL");
    }
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Status::error("invalid URL (" + parsed.error().message() + ")");
  // A port that is not all digits parses as part of the path ("h:abc/x"); a path after an
  // authority must begin with '/' to be what we built. An address holding '?' or '#' leaves the
  // path empty, which is still a URL.
  const auto path = parsed->encoded_path();
  if (!parsed->has_authority() || (!path.empty() && !path.starts_with("/"))) {
    return Status::error("invalid port or host in URL");
  }
  return check_port(parsed->port());
}

Status build_report_url(std::string_view base, std::string_view request_id, std::string_view suffix,
                        std::string& text, std::string& wire) {
  text.assign(base).append(request_id).append(suffix);
  // An escape the service wrote itself goes out as it is, so it must be whole.
  for (std::size_t at = request_id.find('%'); at != std::string_view::npos;
       at = request_id.find('%', at + 1)) {
    if (at + 2 >= request_id.size() || hex_digit_value(request_id[at + 1]) < 0 ||
        hex_digit_value(request_id[at + 2]) < 0) {
      return Status::error("invalid URL escape " + quote(request_id.substr(at, 3)));
    }
  }
  wire.assign(base);
  for (char ch : request_id) {
    if (is_control(static_cast<unsigned char>(ch))) {
      return Status::error("invalid control character in URL");
    }
  }
  // '%' stays: an escape the service wrote itself (a malformed one makes the URL invalid).
  append_percent_encoded(request_id, KeepSet::kPathAndEscapes, wire);
  wire.append(suffix);
  return Status();
}

}  // namespace function_service
