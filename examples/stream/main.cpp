// An example function that streams its response. The event says how:
//   {"pieces": 3, "delay_ms": 100}   three lines "piece 1 of 3", ... each flushed at once, with a
//                                    pause between them
//   "size": N                        instead, N bytes of 'x' in 64 KiB pieces (no pause)
//   "url": true                      answered as a function URL: status 200, text/plain, a cookie
//   "fail_after": K                  fails with a StreamBroken error after K pieces
// Every member is optional; an event that is not a JSON object is answered with an
// InvalidEvent error before any byte is sent.
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "function_service/handler.h"
#include "function_service/response_writer.h"
#include "function_service/start.h"

namespace {

using function_service::HandlerError;
using function_service::ResponseWriter;
using function_service::Result;

std::int64_t member(const boost::json::object& event, const char* name, std::int64_t fallback) {
  const boost::json::value* v = event.if_contains(name);
  return v != nullptr && v->is_int64() ? v->as_int64() : fallback;
}

Result stream(const boost::json::value& event, ResponseWriter& out) {
  const boost::json::object* options = event.if_object();
  if (options == nullptr) return HandlerError{"the event is not a JSON object", "InvalidEvent"};
  const std::int64_t pieces = member(*options, "pieces", 3);
  const std::int64_t delay_ms = member(*options, "delay_ms", 0);
  const std::int64_t size = member(*options, "size", -1);
  const std::int64_t fail_after = member(*options, "fail_after", -1);
  const boost::json::value* url = options->if_contains("url");
  // A function URL's request (it has a rawPath) is answered with an HTTP head too.
  if ((url != nullptr && url->is_bool() && url->as_bool()) || options->contains("rawPath")) {
    out.write_http_head({200, {{"content-type", "text/plain"}}, {"visited=1; Path=/"}});
  }
  if (size >= 0) {
    const std::string block(64 * 1024, 'x');
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      if (!out.write(std::string_view(block).substr(
              0, static_cast<std::size_t>(std::min<std::int64_t>(left, 65536))))) {
        break;  // the caller went away
      }
    }
    return Result();
  }
  for (std::int64_t i = 1; i <= pieces; ++i) {
    if (i - 1 == fail_after) {
      return HandlerError{"the source went away after " + std::to_string(fail_after) + " pieces",
                          "StreamBroken"};
    }
    out.write("piece " + std::to_string(i) + " of " + std::to_string(pieces) + "\n");
    out.flush();
    if (i < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  return Result();
}

}  // namespace

int main() {
  function_service::start(stream);
}
