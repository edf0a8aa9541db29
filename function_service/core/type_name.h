// Type names as failures report them: bare, without namespace or enclosing-class
// qualification, and for pointers and references the name of the type pointed to.
//   "a::b::NotFound" -> "NotFound", "a::Outer::Inner" -> "Inner",
//   "ns::Box<ns::Item>" -> "Box<ns::Item>", "ns::Err const*" -> "Err".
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
