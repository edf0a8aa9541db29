// Feeds arbitrary bytes to the decoder the way the RPC server reads a connection: a request
// header, then the argument (decoded, or discarded for an unknown method), until the stream
// ends or can no longer be framed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/record/encoding.h"
#include "rpc/records.h"

using namespace function_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small reads as well as large ones, so lengths straddle reads.
  const std::size_t chunk = size > 0 && (data[0] & 1) ? 1 : SIZE_MAX;
  StringSource source(std::string_view(reinterpret_cast<const char*>(data), size), chunk);
  RecordDecoder decoder(source);
  for (;;) {
    RequestHeader header;
    if (!decoder.read(kRequestHeaderRecord, &header).ok()) break;
    if (header.service_method == "Function.Ping") {
      PingArgs args;
      decoder.read(kPingArgsRecord, &args);
    } else if (header.service_method == "Function.Invoke") {
      std::string storage;
      InvocationRequest request;
      if (decoder.read(kInvocationRequestRecord, &request, &storage).ok()) {
        // Views must lie inside the kept message bytes.
        if (!request.payload.empty() &&
            (request.payload.data() < storage.data() ||
             request.payload.data() + request.payload.size() > storage.data() + storage.size())) {
          __builtin_trap();
        }
      }
    } else {
      decoder.skip();
    }
    if (decoder.failure() == DecodeFailure::kTruncated ||
        decoder.failure() == DecodeFailure::kEndOfStream) {
      break;
    }
  }
  return 0;
}
