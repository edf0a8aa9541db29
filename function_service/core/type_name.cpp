#include "core/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace function_service {
namespace {

bool ends_with_word(std::string_view s, std::string_view word) {
  if (s.size() < word.size() || s.substr(s.size() - word.size()) != word) return false;
  if (s.size() == word.size()) return true;
  const char before = s[s.size() - word.size() - 1];
  return before == ' ' || before == '*' || before == '&';
}

// Drops pointer, reference and cv marks around the type's own name.
std::string_view pointee(std::string_view s) {
  for (bool changed = true; changed;) {
    changed = false;
    while (!s.empty() && (s.back() == '*' || s.back() == '&' || s.back() == ' ')) {
      s.remove_suffix(1);
      changed = true;
    }
    for (std::string_view cv : {"const", "volatile"}) {
      if (ends_with_word(s, cv)) {
        s.remove_suffix(cv.size());
        changed = true;
      }
    }
  }
  for (std::string_view cv : {"const ", "volatile "}) {
    if (s.substr(0, cv.size()) == cv) s.remove_prefix(cv.size());
  }
  return s;
}

}  // namespace

std::string bare_type_name(std::string_view qualified) {
  const std::string_view s = pointee(qualified);
  // Each "::" drops the qualifier before it, back to where the name at that nesting level began
  // (after an opening bracket, a comma or a space), so template arguments lose theirs too.
  std::string out;
  out.reserve(s.size());
  std::vector<std::size_t> name_start{0};  // per open bracket, where the current name began
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      out.resize(name_start.back());
      ++i;
      continue;
    }
    out += c;
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      name_start.push_back(out.size());
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && name_start.size() > 1) {
      name_start.pop_back();
    } else if (c == ',' || c == ' ') {
      name_start.back() = out.size();
    }
  }
  // Unnamed types: "{lambda(...)#1}", "{unnamed type#1}" (g++) or "$_3" (clang).
  if (!out.empty() && (out.front() == '{' || out.compare(0, 2, "$_") == 0)) return {};
  return out;
}

std::string bare_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return bare_type_name(std::string_view(type.name()));
  return bare_type_name(std::string_view(demangled.get()));
}

}  // namespace function_service
