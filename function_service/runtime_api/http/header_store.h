// HeaderStore: the header fields of the current reply in one reused string, so a steady run of
// exchanges does not allocate for them. Lookup ignores letter case and gives the first value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace function_service {

class HeaderStore {
 public:
  void clear() {
    bytes_.clear();
    fields_.clear();
  }
  void add(std::string_view name, std::string_view value) {
    Field f{bytes_.size(), name.size(), bytes_.size() + name.size(), value.size()};
    bytes_.append(name);
    bytes_.append(value);
    fields_.push_back(f);
  }
  std::string_view get(std::string_view name) const {
    for (const Field& f : fields_) {
      if (equals_ignoring_ascii_case(std::string_view(bytes_).substr(f.name, f.name_len), name)) {
        return std::string_view(bytes_).substr(f.value, f.value_len);
      }
    }
    return {};
  }

 private:
  struct Field {
    std::size_t name, name_len, value, value_len;
  };
  std::string bytes_;
  std::vector<Field> fields_;
};

}  // namespace function_service
