// The runtime with a handler whose calls take as long as their payload says: "sleep:<ms>"
// sleeps that long, anything else returns at once. function_bench times a fast call sent while
// a slow one runs on the same connection.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "function_service/context.h"
#include "function_service/handler.h"
#include "function_service/start.h"

int main() {
  static const function_service::Context base;
  function_service::start(base, [](std::string_view payload) {
    if (payload.starts_with("sleep:")) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stoi(std::string(payload.substr(6)))));
    }
  });
}
