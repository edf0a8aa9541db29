// The names a request may give the served function, as the service takes them: NAME,
// ACCOUNT:function:NAME or the ARN, each with :QUALIFIER, and ?Qualifier= besides. There are no
// versions here: only $LATEST, or no qualifier, names it.
#pragma once

#include <string>
#include <string_view>

namespace local_invoke {

struct Named {
  enum class Kind { kOurs, kOther, kConflict };
  Kind kind = Kind::kOther;
  // The ARN the request names, qualified as it was: the function is told this one; an error
  // message names it for another function or version.
  std::string arn;
};

// `qualifier` is the ?Qualifier= value.
// REQUIRES: `function_arn` is the served function's unqualified ARN.
Named name_function(std::string_view function_arn, std::string_view name,
                    std::string_view qualifier);

}  // namespace local_invoke
