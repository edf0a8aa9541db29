// How JSON member names meet the names of the fields they fill: without regard to letter case,
// as Unicode simple case folding compares them. The field names are ASCII, so besides ASCII
// letters in either case only the two non-ASCII letters that fold to ASCII ones count:
// KELVIN SIGN (U+212A) for 'k' and LONG S (U+017F) for 's'.
#pragma once

#include <string_view>

namespace function_service {

// True when `member` (UTF-8, as it came) names the field `ascii_name`.
bool member_name_matches(std::string_view member, std::string_view ascii_name);

}  // namespace function_service
