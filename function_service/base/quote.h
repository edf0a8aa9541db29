// quote: bytes as a double-quoted text for log lines. Printable ASCII and valid UTF-8 stay as
// they are; '"' and '\' are escaped; \a \b \f \n \r \t \v by name; other control bytes and bytes
// that are not valid UTF-8 as \xNN; C1 controls and characters that print nothing (non-ASCII
// spaces, separators, format characters, private use) as \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace function_service {

std::string quote(std::string_view bytes);

// The same escapes without the quotes, '"' and '\' left as they are (and tabs when
// `keep_tabs`): text a terminal shows as it is, with nothing that moves the cursor or sets modes.
std::string printable(std::string_view bytes, bool keep_tabs);

}  // namespace function_service
