// Decoding of the mobile caller's client-context JSON into a ClientContext.
// The whole text must be well-formed (nesting at most kMaxJsonDepth) before anything is
// decoded. The top is an object or null; "Client" holds text members "installation_id",
// "app_title", "app_version_code" and "app_package_name"; "env" and "custom" map names to
// texts. Member names match regardless of letter case (base/member_name.h), later duplicates win,
// unknown members are ignored and null leaves a part empty. Of several wrongly typed values the
// first is reported.
#pragma once

#include <string>
#include <string_view>

#include "function_service/context.h"

namespace function_service {

struct ClientContextFault {
  std::string_view type;  // empty when decoding succeeded
  std::string message;

  bool ok() const { return type.empty(); }
};

inline constexpr std::string_view kSyntaxError = "SyntaxError";
inline constexpr std::string_view kUnmarshalTypeError = "UnmarshalTypeError";

ClientContextFault decode_client_context(std::string_view json, ClientContext& out);

}  // namespace function_service
