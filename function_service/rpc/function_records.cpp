/*
 * Ties the C++ record structs to the peer's view of them: each constexpr table pairs struct
 * members with wire field names, and a RecordType constant joins a table to a record name. The
 * decoder pairs received fields with these entries by name, so changing a quoted name stops the
 * match with the peer. Nested fields hold the address of another RecordType, already declared in
 * the header, so a table may refer to a constant defined further down.
 */
#include "rpc/function_records.h"

namespace function_service {
namespace {

constexpr RecordField kRequestHeaderFields[] = {
    text_field<&RequestHeader::service_method>("ServiceMethod"),
    plain_field<&RequestHeader::seq>("Seq"),
};

constexpr RecordField kResponseHeaderFields[] = {
    text_field<&ResponseHeader::service_method>("ServiceMethod"),
    plain_field<&ResponseHeader::seq>("Seq"),
    text_field<&ResponseHeader::error>("Error"),
};

constexpr RecordField kInvocationDeadlineFields[] = {
    plain_field<&InvocationDeadline::seconds>("Seconds"),
    plain_field<&InvocationDeadline::nanos>("Nanos"),
};

constexpr RecordField kInvocationRequestFields[] = {
    bytes_field<&InvocationRequest::payload>("Payload"),
    text_field<&InvocationRequest::request_id>("RequestId"),
    text_field<&InvocationRequest::x_amzn_trace_id>("XAmznTraceId"),
    record_field<&InvocationRequest::deadline>("Deadline", &kInvocationDeadlineRecord),
    text_field<&InvocationRequest::invoked_function_arn>("InvokedFunctionArn"),
    text_field<&InvocationRequest::cognito_identity_id>("CognitoIdentityId"),
    text_field<&InvocationRequest::cognito_identity_pool_id>("CognitoIdentityPoolId"),
    bytes_field<&InvocationRequest::client_context>("ClientContext"),
};

constexpr RecordField kErrorFrameFields[] = {
    text_field<&ErrorFrame::path>("Path"),
    plain_field<&ErrorFrame::line>("Line"),
    text_field<&ErrorFrame::label>("Label"),
};

constexpr RecordField kFunctionErrorFields[] = {
    text_field<&FunctionError::message>("Message"),
    text_field<&FunctionError::type>("Type"),
    list_field<&FunctionError::stack_trace>("StackTrace", &kErrorFrameRecord),
    plain_field<&FunctionError::should_exit>("ShouldExit"),
};

// The decoder adds an error record only when the Error field arrives, so a response without one
// leaves the member untouched.
constexpr RecordField kInvocationResponseFields[] = {
    bytes_field<&InvocationResponse::payload>("Payload"),
    optional_field<&InvocationResponse::error>("Error", &kFunctionErrorRecord),
};

}  // namespace

// constinit rejects any initialiser that would have to run at startup, so other static
// initialisers can rely on these constants. The header's extern declarations give the const
// objects external linkage.
constinit const RecordType kRequestHeaderRecord{"Request", kRequestHeaderFields};
constinit const RecordType kResponseHeaderRecord{"Response", kResponseHeaderFields};
// With no expected fields, the planner accepts any received record type and the decoder skips
// whatever fields it carries.
constinit const RecordType kPingArgsRecord{"PingArgs", {}};
constinit const RecordType kPingReplyRecord{"PingReply", {}};
constinit const RecordType kErrorReplyRecord{"", {}};
constinit const RecordType kInvocationRequestRecord{"InvocationRequest", kInvocationRequestFields};
constinit const RecordType kInvocationDeadlineRecord{"InvocationDeadline",
                                                     kInvocationDeadlineFields};
constinit const RecordType kInvocationResponseRecord{"InvocationResponse",
                                                     kInvocationResponseFields};
constinit const RecordType kFunctionErrorRecord{"FunctionError", kFunctionErrorFields};
constinit const RecordType kErrorFrameRecord{"ErrorFrame", kErrorFrameFields};

}  // namespace function_service
