/*
 * Walks the field name letter by letter, consuming from the member one ASCII byte or one whole
 * multi-byte letter for each.
 */
#include "base/member_name.h"

#include <cstddef>

#include "base/ascii.h"

namespace function_service {
namespace {

constexpr std::string_view kKelvinSign = "\xe2\x84\xaa";
constexpr std::string_view kLongS = "\xc5\xbf";

}  // namespace

bool member_name_matches(std::string_view member, std::string_view ascii_name) {
  std::size_t at = 0;
  for (char n : ascii_name) {
    const char lower = ascii_lower(n);
    // `at` grows only by matched bytes, so it stays within member.size() and the substr calls
    // cannot throw.
    if (at < member.size() && ascii_lower(member[at]) == lower) {
      ++at;
    } else if (lower == 'k' && member.substr(at, kKelvinSign.size()) == kKelvinSign) {
      at += kKelvinSign.size();
    } else if (lower == 's' && member.substr(at, kLongS.size()) == kLongS) {
      at += kLongS.size();
    } else {
      return false;
    }
  }
  // Rejects leftovers: "envx" does not name "env".
  return at == member.size();
}

}  // namespace function_service
