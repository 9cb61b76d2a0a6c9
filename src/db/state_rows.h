// Execution state, event and decision rows, and the state digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/answers.h"
#include "models/decision.h"
#include "models/error.h"
#include "models/lifecycle.h"
#include "store/sqlite.h"

namespace quor::db {

// A target's execution_state row.
struct StoredExecutionState {
  int64_t target_id = 0;
  int64_t revision = 0;
  std::optional<std::string> operation_id;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  RuntimeLifecycle lifecycle;
  std::optional<std::string> reason;
  std::optional<std::string> next_command;
  std::vector<std::string> blocked_by;
  Artifacts artifacts;
  std::optional<int64_t> last_event_id;  // none for a seeded state
  std::optional<std::string> updated_at;

  bool operator==(const StoredExecutionState&) const = default;
};

// `revision` + 1, checked: a revision taken as given (a legacy import, a planted
// database) may be the largest 64-bit value, and a wrapped one would sort first.
// Error "{what} revision {revision} cannot advance: no 64-bit revision follows it".
Result<int64_t> next_revision(int64_t revision, std::string_view what);

// The state row of the target; "failed to load execution_state row" on any failure,
// a missing row included.
Result<StoredExecutionState> load_state_row(Connection& conn, int64_t target_id);

// Inside the write transaction of a change computed from the state read at revision `read`:
// fails, writing nothing, when the stored revision is now lower or gone (another program
// restored an older copy of the file in between) with "runtime database at {file of root}
// went back from revision {read} to {stored, or none} during the request". A higher one is
// a concurrent writer's, which the event's unique revision refuses.
Status check_revision_kept(Transaction& tx, int64_t target_id, int64_t read,
                           const std::filesystem::path& root);

// For tests: a function a change runs after it has read the state, before the write lock.
using WriteLockHook = void (*)();
void set_write_lock_hook(WriteLockHook hook);
void run_write_lock_hook();

// Insert or replace the target's row; lists stored as held; a missing updated_at gets
// the current time. SQLite's errors unchanged.
Status upsert_state(Transaction& tx, const StoredExecutionState& state);
Status upsert_state_direct(Connection& conn, const StoredExecutionState& state);

// Stores the event (blockers and artifacts normalised); gives the new event_id.
// A second event for one (target, revision) fails with SQLite's constraint error.
Result<int64_t> insert_event(EventWriter& writer, int64_t target_id, const RuntimeEvent& event);

// Stores the decision of (target, revision); never replaces an existing one.
Status insert_decision(EventWriter& writer, int64_t target_id, int64_t revision,
                       const RuntimeDecision& decision);

// The decision of (target, revision), none when there is no row;
// "failed to load decision_state row" when the row does not decode.
Result<std::optional<RuntimeDecision>> load_decision_row(Connection& conn, int64_t target_id,
                                                         int64_t revision);

// The exact text hashed by state_digest (fixed key order, lists as held).
Result<std::string> state_digest_text(const StoredExecutionState& state);
// SHA-256 of state_digest_text as 64 lowercase hex digits.
Result<std::string> state_digest(const StoredExecutionState& state);

// The event columns in the order event_from_row reads them, for "SELECT {} FROM ...".
inline constexpr const char* kEventColumns =
    "event_id, revision, operation_id, event_type, lifecycle, task, source_command, reason, "
    "next_command, blocked_by_json, artifacts_json, actor, recorded_at";

// Maps a row selected with kEventColumns (from index 0). Fails on an unknown lifecycle,
// a JSON column that does not parse or a NULL/mistyped required column; callers add
// their own context.
Result<RuntimeEvent> event_from_row(const Statement& row);

}  // namespace quor::db
