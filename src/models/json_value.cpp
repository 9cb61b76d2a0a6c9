/*
 * Out-of-line Value members: reading any number as a double, and finding an object member by key.
 */
#include "models/json_value.h"

namespace quor::json {

double Value::to_double() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(as_int());
    case Kind::kUInt:
      return static_cast<double>(as_uint());
    case Kind::kFloat:
      return as_float();
    default:
      // Null, booleans, strings, arrays and objects all read as 0 rather than failing.
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace quor::json
