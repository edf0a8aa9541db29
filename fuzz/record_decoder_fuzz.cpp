// Feeds arbitrary bytes to the decoder the way the RPC server reads a connection: a request
// header, then the argument (decoded, or discarded for an unknown method), until the stream
// ends or can no longer be framed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/function_records.h"
#include "rpc/wire/decoder.h"

using namespace function_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small reads as well as large ones, so lengths straddle reads.
  const std::size_t chunk = size > 0 && (data[0] & 1) ? 1 : SIZE_MAX;
  StringSource source(std::string_view(reinterpret_cast<const char*>(data), size), chunk);
  // Low bounds, so that inputs of a few kilobytes reach them.
  RecordDecoder decoder(source, {.max_message = 1 << 16, .max_types = 32, .max_fields = 256});
  for (;;) {
    RequestHeader header;
    if (!decoder.read(kRequestHeaderRecord, &header).ok()) break;
    Status s;
    if (header.service_method == "Function.Ping") {
      PingArgs args;
      s = decoder.read(kPingArgsRecord, &args);
    } else if (header.service_method == "Function.Invoke") {
      std::string storage;
      InvocationRequest request;
      s = decoder.read(kInvocationRequestRecord, &request, &storage);
      if (s.ok()) {
        // Views must lie inside the kept message bytes.
        if (!request.payload.empty() &&
            (request.payload.data() < storage.data() ||
             request.payload.data() + request.payload.size() > storage.data() + storage.size())) {
          __builtin_trap();
        }
      }
    } else {
      s = decoder.skip();
    }
    // A broken stream must stay broken; the loop then ends at the next header.
    if (decoder.broken() && decoder.read(kRequestHeaderRecord, &header).code() != s.code()) {
      __builtin_trap();
    }
    if (s.code() == StatusCode::kEndOfStream) break;
  }
  return 0;
}
