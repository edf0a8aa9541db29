// Runs a function on a thread whose stack (256 KiB) is far smaller than recursion as deep as
// the data under test would need, so code that recurses per nesting level crashes there.
#pragma once

#include <functional>

namespace test_support {

void on_small_stack(const std::function<void()>& f);

}  // namespace test_support
