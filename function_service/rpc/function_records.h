// The records of the legacy RPC protocol and their wire descriptions: call and reply headers,
// Ping's empty argument and reply, the invocation records of invocation.h, and the nameless,
// fieldless record every error reply carries. Field names and order are the peer's.
//
//   RecordEncoder enc;  enc.encode(kResponseHeaderRecord, &header, out);
//   RecordDecoder dec(source);  dec.read(kInvocationRequestRecord, &request, &storage);
#pragma once

#include <cstdint>
#include <string>

#include "core/invocation.h"
#include "rpc/wire/record_type.h"

namespace function_service {

struct RequestHeader {
  std::string service_method;  // "Function.Invoke"
  std::uint64_t seq = 0;
};

struct ResponseHeader {
  std::string service_method;  // copied from the call
  std::uint64_t seq = 0;       // copied from the call
  std::string error;           // empty on success
};

struct PingArgs {};
struct PingReply {};
struct ErrorReply {};  // the record of every error reply

extern const RecordType kRequestHeaderRecord;       // RequestHeader
extern const RecordType kResponseHeaderRecord;      // ResponseHeader
extern const RecordType kPingArgsRecord;            // PingArgs
extern const RecordType kPingReplyRecord;           // PingReply
extern const RecordType kErrorReplyRecord;          // ErrorReply
extern const RecordType kInvocationRequestRecord;   // InvocationRequest
extern const RecordType kInvocationDeadlineRecord;  // InvocationDeadline
extern const RecordType kInvocationResponseRecord;  // InvocationResponse
extern const RecordType kFunctionErrorRecord;       // FunctionError
extern const RecordType kErrorFrameRecord;          // ErrorFrame

}  // namespace function_service
