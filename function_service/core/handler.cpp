#include "function_service/handler.h"

#include <typeinfo>

#include "core/type_name.h"

namespace function_service {

Result Result::from_exception(const std::exception& e) {
  return Result(HandlerError{e.what(), bare_type_name(typeid(e))});
}

}  // namespace function_service
