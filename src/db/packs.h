// The explicitly selected MCP pack of a target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/state_rows.h"
#include "models/answers.h"
#include "models/error.h"
#include "models/requests.h"
#include "store/sqlite.h"

namespace quor::db {

// A row of repo_pack_selection.
struct StoredRepoPackSelection {
  std::string selected_pack_id;
  std::string selection_source;
  std::string updated_at;
};

// Selecting the pack that is already selected records nothing. A change is
// recorded like a transition (event, state, decision, state revision) but
// touches no other state field, marks nothing stale and materialises nothing.
Result<RuntimeSnapshot> set_repo_pack_selection(const SetRepoPackSelectionRequest& request);
// Clearing without a selection records nothing.
Result<RuntimeSnapshot> clear_repo_pack_selection(const ClearRepoPackSelectionRequest& request);
Result<RepoPackSelectionStatus> get_repo_pack_selection_status(std::string_view target_root);

// None when the target has no selection.
Result<std::optional<StoredRepoPackSelection>> load_repo_pack_selection_row(Connection& conn,
                                                                            int64_t target_id);
Status upsert_repo_pack_selection_row(EventWriter& writer, int64_t target_id,
                                      std::string_view pack_id, std::string_view selection_source,
                                      std::string_view now);
// Records one selection change at state.revision + 1 inside `tx`; `state` is
// advanced in place (revision, last event, update time only).
Status apply_repo_pack_selection_event(Transaction& tx, StoredExecutionState& state,
                                       int64_t target_id, std::string_view event_type,
                                       const std::optional<std::string>& trigger_command,
                                       const std::optional<std::string>& actor,
                                       std::string_view reason, std::string_view now);

}  // namespace quor::db
