/*
 * Turns the forms in which a caller may name a function into one full ARN, and tells whether it is
 * the function served here. The number of colon-separated fields picks the form; missing leading
 * parts are taken from the served function's own ARN.
 */
#include "tools/local_invoke/function_names.h"

#include <vector>

namespace local_invoke {

namespace {

// The views point into the caller's text. Empty text gives one empty field, so back() is valid.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t at; (at = text.find(':')) != std::string_view::npos;) {
    fields.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  fields.push_back(text);
  return fields;
}

}  // namespace

Named name_function(std::string_view function_arn, std::string_view name,
                    std::string_view qualifier) {
  // arn:aws:lambda:REGION:ACCOUNT:function:NAME
  const std::vector<std::string_view> own = fields_of(function_arn);
  const std::string prefix(function_arn.substr(0, function_arn.size() - own.back().size()));
  // What a partial ARN (ACCOUNT:function:NAME) leaves out: arn:PARTITION:lambda:REGION:
  std::string region_prefix;
  for (std::size_t i = 0; i < 4 && i < own.size(); ++i) region_prefix += std::string(own[i]) + ":";
  const std::vector<std::string_view> fields = fields_of(name);
  std::string arn;
  std::string_view named_qualifier;
  if (fields.size() >= 7 && fields.size() <= 8 && fields[0] == "arn") {
    // Cuts the qualifier and its colon: a name ending in ":v2" loses 3 characters.
    arn = name.substr(0, name.size() - (fields.size() == 8 ? fields[7].size() + 1 : 0));
    if (fields.size() == 8) named_qualifier = fields[7];
  } else if (fields.size() >= 3 && fields.size() <= 4 && fields[1] == "function") {
    arn = region_prefix + std::string(name.substr(
                              0, name.size() - (fields.size() == 4 ? fields[3].size() + 1 : 0)));
    if (fields.size() == 4) named_qualifier = fields[3];
  } else if (fields.size() <= 2) {
    arn = prefix + std::string(fields[0]);
    if (fields.size() == 2) named_qualifier = fields[1];
  } else {
    // No known form, such as "a:b:c"; the qualifier is not looked at.
    return {Named::Kind::kOther, prefix + std::string(name)};
  }
  // Naming the same qualifier twice is no conflict.
  if (!named_qualifier.empty() && !qualifier.empty() && named_qualifier != qualifier) {
    return {Named::Kind::kConflict, arn};
  }
  const std::string_view used = named_qualifier.empty() ? qualifier : named_qualifier;
  // Compared before the qualifier is appended below, since function_arn is matched without one.
  const bool ours = arn == function_arn && (used.empty() || used == "$LATEST");
  if (!used.empty()) {
    arn += ':';
    arn += used;
  }
  return {ours ? Named::Kind::kOurs : Named::Kind::kOther, std::move(arn)};
}

}  // namespace local_invoke
