// The event-stream framing of InvokeWithResponseStream's reply body: each message is its total
// length and its headers' length (4 bytes each, big-endian), the CRC32 of those 8 bytes, the
// headers (name length in 1 byte, name, type 7 for a string, value length in 2 bytes, value),
// the payload, and the CRC32 of everything before it.
#pragma once

#include <string>
#include <string_view>

namespace local_invoke {

// One event message with ":event-type" `event_type`, ":content-type" `content_type` and
// ":message-type" "event".
std::string event_message(std::string_view event_type, std::string_view content_type,
                          std::string_view payload);

// A PayloadChunk event carrying `bytes` as the function streamed them.
std::string payload_chunk(std::string_view bytes);

// The final InvokeComplete event: {"ErrorCode":..,"ErrorDetails":..,"LogResult":..}, the
// members left out when empty.
std::string invoke_complete(std::string_view error_code, std::string_view error_details,
                            std::string_view log_result);

}  // namespace local_invoke
