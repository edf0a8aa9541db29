// The function: for every invocation, "Hello world!" on standard output and a null result.
#include "function_service/context.h"
#include "function_service/output.h"
#include "function_service/start.h"

namespace {

// One unbuffered write of the whole line; its outcome does not matter to the invocation.
void greet() {
  function_service::write_stdout("Hello world!\n");
}

}  // namespace

int main() {
  static const function_service::Context base;
  function_service::start(base, greet);
}
