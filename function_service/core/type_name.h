// Type names as failures report them: bare, without namespace or enclosing-class
// qualification anywhere in the name, template arguments included, and for pointers and
// references the name of the type pointed to.
//   "a::b::NotFound" -> "NotFound", "a::Outer::Inner" -> "Inner",
//   "ns::Box<ns::Item>" -> "Box<Item>", "ns::Err const*" -> "Err",
//   "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
//     -> "basic_string<char, char_traits<char>, allocator<char> >".
// Unnamed types (lambdas, anonymous structs) have the empty name.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace function_service {

// Reduces a demangled or hand-written type name.
std::string bare_type_name(std::string_view qualified);

// The bare name of a type as the runtime knows it (demangled).
std::string bare_type_name(const std::type_info& type);

}  // namespace function_service
