#include "tools/local_invoke/serve.h"

namespace local_invoke {

int serve(const Options&, Report&) {
  return 2;
}

}  // namespace local_invoke
