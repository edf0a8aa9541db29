// Conversion of a Runtime API poll reply into an InvocationRequest.
// The deadline header is a strict decimal count of milliseconds since the epoch ("+" or "-"
// optional, digits only, within 64 bits). A Cognito-identity header is a JSON document laid
// over the whole request: members named like a field (letter case ignored) replace it in
// document order, byte strings as base64, the deadline as {"Seconds":..,"Nanos":..}; null
// leaves a field alone; an escaped surrogate without its partner reads as U+FFFD.
// Fields are assigned into the request's existing strings, so a reused request does not
// allocate once its strings have grown.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "core/invocation.h"

namespace function_service {

inline constexpr std::string_view kRequestIdHeader = "Lambda-Runtime-Aws-Request-Id";
inline constexpr std::string_view kDeadlineHeader = "Lambda-Runtime-Deadline-Ms";
inline constexpr std::string_view kFunctionArnHeader = "Lambda-Runtime-Invoked-Function-Arn";
inline constexpr std::string_view kTraceIdHeader = "Lambda-Runtime-Trace-Id";
inline constexpr std::string_view kClientContextHeader = "Lambda-Runtime-Client-Context";
inline constexpr std::string_view kCognitoIdentityHeader = "Lambda-Runtime-Cognito-Identity";

// The header values of one poll reply (empty when missing).
struct InvokeHeaders {
  std::string_view request_id;
  std::string_view deadline_ms;
  std::string_view invoked_function_arn;
  std::string_view trace_id;
  std::string_view client_context;
  std::string_view cognito_identity;
};

// Fills `request` from the headers and the payload. A Payload taken from the Cognito document
// is decoded into `owned_payload`, and request.payload then points there.
// Fails with "failed to parse contents of header: ..." or
// "failed to unmarshal cognito identity json: ...".
Status convert_invoke(const InvokeHeaders& headers, std::string_view payload,
                      std::string& owned_payload, InvocationRequest& request);

// "-1" gives {0, -1000000}: the remainder keeps the sign of the count.
Status parse_deadline_ms(std::string_view text, InvocationDeadline& deadline);

// Lays the JSON document over `request`; the error is the decoder's description alone.
Status decode_cognito_identity(std::string_view json, std::string& owned_payload,
                               InvocationRequest& request);

}  // namespace function_service
