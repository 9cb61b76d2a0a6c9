/*
 * Turns lists, artifacts, decision actions, recoveries and free JSON values into compact column
 * text. Each overload forwards to the shared JSON writer.
 */
#include "db/json_columns.h"

namespace quor::db {

Result<std::string> json_string(const std::vector<std::string>& list) {
  return json::write_direct(list);
}

Result<std::string> json_string(const Artifacts& artifacts) {
  return json::write_direct(artifacts);
}

Result<std::string> json_string(const std::optional<RuntimeDecisionAction>& action) {
  return json::write_direct(action);
}

Result<std::string> json_string(const std::optional<RuntimeDecisionRecovery>& recovery) {
  return json::write_direct(recovery);
}

// Free values go through the generic writer rather than write_direct.
Result<std::string> json_string(const json::Value& value) { return json::write(value); }

}  // namespace quor::db
