// Poll-reply conversion on arbitrary header text: the Cognito-identity document, the deadline
// header and the report URL built from a request ID. Nothing crashes; a decoded Payload always
// lives in the transport's storage; an accepted deadline matches strtoll's reading of it; the
// wire URL holds only bytes a path may carry and, built on a checked prefix, is itself a URL
// the client can use without checking it again.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime_api/poll_reply.h"
#include "runtime_api/urls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string original_payload = "{}";

  function_service::InvocationRequest request;
  request.payload = original_payload;
  std::string owned;
  if (function_service::decode_cognito_identity(text, owned, request).ok()) {
    if (request.payload.data() != original_payload.data() &&
        request.payload.data() != owned.data()) {
      std::abort();
    }
  }

  function_service::InvocationDeadline deadline;
  const std::string copy(text);
  bool strict = !copy.empty() && copy.find('\0') == std::string::npos;
  for (std::size_t i = 0; strict && i < copy.size(); ++i) {
    bool sign = i == 0 && (copy[i] == '+' || copy[i] == '-');
    strict = sign ? copy.size() > 1 : (copy[i] >= '0' && copy[i] <= '9');
  }
  errno = 0;
  long long expected = strict ? std::strtoll(copy.c_str(), nullptr, 10) : 0;
  strict = strict && errno == 0;
  if (function_service::parse_deadline_ms(text, deadline).ok() != strict) std::abort();
  if (strict && deadline.seconds * 1000 + deadline.nanos / 1000000 != expected) std::abort();

  std::string url, wire;
  const std::string_view base = "http://127.0.0.1:9001/2018-06-01/runtime/invocation/";
  if (function_service::build_report_url(base, text, "/response", url, wire).ok()) {
    if (!function_service::check_url(wire).ok()) std::abort();
    for (unsigned char c : wire) {
      if (c <= 0x20 || c >= 0x7F ||
          std::string_view("\"<>\\^`{|}?#[]").find(static_cast<char>(c)) !=
              std::string_view::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
