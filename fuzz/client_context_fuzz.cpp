// Client-context decoding on arbitrary bytes: never crashes, and judges well-formedness the
// way Boost.JSON does (same depth limit, invalid UTF-8 allowed in strings), except that escaped
// lone surrogates, which Boost refuses, are accepted as U+FFFD.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/client_context.h"
#include "core/json_reader.h"

namespace {

bool has_surrogate_escape(std::string_view t) {
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    if (t[i] == '\\' && t[i + 1] == 'u' && (t[i + 2] == 'd' || t[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(t[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  function_service::ClientContext cc;
  const function_service::ClientContextFault fault =
      function_service::decode_client_context(text, cc);
  const bool ours = fault.type != function_service::kSyntaxError;

  boost::json::parse_options options;
  options.max_depth = function_service::kMaxJsonDepth;
  options.allow_invalid_utf8 = true;
  boost::json::monotonic_resource mr;
  boost::json::error_code ec;
  boost::json::parse(text, ec, &mr, options);
  // Boost rejects some well-formed numbers it cannot represent; those are no syntax faults.
  if (ec == boost::json::error::exponent_overflow) return 0;
  if (ec && has_surrogate_escape(text)) return 0;
  if (ours != !ec) std::abort();
  return 0;
}
