// Text of the JSON columns: compact, and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/decision.h"
#include "models/error.h"
#include "models/json_record.h"
#include "models/json_value.h"
#include "models/json_writer.h"

namespace quor::db {

// Column texts (compact JSON): a list as an array, artifacts with sorted keys, an
// action or recovery in declaration order ("null" when absent), a free value with
// sorted keys. The error, if the writer ever fails, carries the writer's message.
Result<std::string> json_string(const std::vector<std::string>& list);
Result<std::string> json_string(const Artifacts& artifacts);
Result<std::string> json_string(const std::optional<RuntimeDecisionAction>& action);
Result<std::string> json_string(const std::optional<RuntimeDecisionRecovery>& recovery);
Result<std::string> json_string(const json::Value& value);

// Parses a column text back (white space allowed around the value). "null" gives an
// absent value for std::optional targets and an error for lists and maps. The error
// is the reader's message with its position.
template <class T>
Result<T> json_from_str(std::string_view text) {
  auto r = json::read_stored<T>(text);
  if (!r) return fail(r.error().to_string());
  return std::move(*r);
}

}  // namespace quor::db
