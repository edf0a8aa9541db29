// Reading what a program wrote: how often a piece stands in it, and a JSON document.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>

namespace test_support {

// Occurrences of `piece` in `text`, overlapping ones included.
inline std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

// `text` as JSON; a text that is not JSON comes back as the string "unparsable: TEXT", so that
// a comparison shows what it was.
inline boost::json::value parsed(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value("unparsable: " + text) : v;
}

}  // namespace test_support
