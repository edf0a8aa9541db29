#include "core/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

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
  std::string_view s = pointee(qualified);
  // The last "::" outside template arguments and parentheses starts the bare name.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  s.remove_prefix(start);
  // Unnamed types: "{lambda(...)#1}", "{unnamed type#1}" (g++) or "$_3" (clang).
  if (!s.empty() && (s.front() == '{' || s.substr(0, 2) == "$_")) return {};
  return std::string(s);
}

std::string bare_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return bare_type_name(std::string_view(type.name()));
  return bare_type_name(std::string_view(demangled.get()));
}

}  // namespace function_service
