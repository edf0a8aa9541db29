/*
 * Builds binary event messages as strings, ready to be sent. Both kinds of event go through
 * event_message(), which gathers the headers first because their length comes before them, then
 * appends each checksum over what has been written so far.
 */
#include "tools/local_invoke/event_stream.h"

#include <zlib.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>

namespace local_invoke {
namespace {

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_header(std::string& out, std::string_view name, std::string_view value) {
  // The length has one byte here and two for the value, so a name may hold at most 255 bytes.
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(7);  // a string
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size());
  out += value;
}

std::uint32_t crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string event_message(std::string_view event_type, std::string_view content_type,
                          std::string_view payload) {
  std::string headers;
  put_header(headers, ":event-type", event_type);
  put_header(headers, ":content-type", content_type);
  put_header(headers, ":message-type", "event");
  std::string out;
  // Counts the whole message: 12 bytes of lengths and first CRC, and 4 of the last CRC. A
  // PayloadChunk has 27 + 41 + 22 = 90 bytes of headers, so 5 bytes of payload give 111.
  put32(out, static_cast<std::uint32_t>(12 + headers.size() + payload.size() + 4));
  put32(out, static_cast<std::uint32_t>(headers.size()));
  put32(out, crc(out));
  out += headers;
  out += payload;
  // Covers the first CRC too, so it must come last.
  put32(out, crc(out));
  return out;
}

std::string payload_chunk(std::string_view bytes) {
  return event_message("PayloadChunk", "application/octet-stream", bytes);
}

std::string invoke_complete(std::string_view error_code, std::string_view error_details,
                            std::string_view log_result) {
  // With all three empty the payload is still an object, {}.
  boost::json::object complete;
  if (!error_code.empty()) complete["ErrorCode"] = error_code;
  if (!error_details.empty()) complete["ErrorDetails"] = error_details;
  if (!log_result.empty()) complete["LogResult"] = log_result;
  return event_message("InvokeComplete", "application/json", boost::json::serialize(complete));
}

}  // namespace local_invoke
