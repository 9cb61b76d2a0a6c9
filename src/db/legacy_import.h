// Takes a target's first execution state over from the older files in <root>/.agent/state.
// Reading and storing are split so that every file is read and checked before the
// first write, and the writes can share the bootstrap's transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/state_rows.h"
#include "models/answers.h"
#include "models/error.h"
#include "models/legacy_records.h"
#include "models/lifecycle.h"
#include "store/sqlite.h"

namespace quor::db {

// What the files give: the first state (without last_event_id), the events to store
// in order, and which state_revisions statement records it.
struct LegacyImport {
  StoredExecutionState state;
  std::vector<RuntimeEvent> events;
  bool from_state_file = false;  // else derived from the plan, lifecycle and workflow files
  std::string now;               // read with the files; stands in for every absent time
};

// Reads the files. No value: nothing to import (no files, or a state file of another
// artifact type or version), and the caller seeds. Nothing is written.
Result<std::optional<LegacyImport>> read_legacy_import(const std::filesystem::path& root,
                                                       int64_t target_id);

// Stores a read import: events, state, decision, state revision row, seven stale marks.
Status store_legacy_import(Transaction& tx, const std::filesystem::path& root, LegacyImport import);

// read_legacy_import then store_legacy_import; true when a state was imported.
Result<bool> import_legacy_execution_state(Transaction& tx, const std::filesystem::path& root,
                                           int64_t target_id);

// Events of an execution-events.ndjson file in file order; an absent file gives none.
Result<std::vector<RuntimeEvent>> read_legacy_events(const std::filesystem::path& path);

// The lifecycle that the plan, lifecycle and workflow records imply.
RuntimeLifecycle legacy_lifecycle_from_records(
    const std::optional<LegacyExecutionPlanRecord>& plan,
    const std::optional<LegacyRuntimeLifecycleRecord>& lifecycle,
    const std::optional<LegacyWorkflowRecord>& workflow);

}  // namespace quor::db
