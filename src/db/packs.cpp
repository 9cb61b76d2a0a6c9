/*
 * Sets, clears and reports a target's explicit pack selection, held in one repo_pack_selection row
 * per target. A set or clear that changes something runs in one immediate transaction that writes
 * or deletes the row. It then appends an event, advances the execution state's revision, stores a
 * decision for the new revision and records a state_revisions row. The runtime snapshot is read
 * after the commit. A request that would change nothing writes nothing and only returns the
 * snapshot.
 */
#include "db/packs.h"

#include "db/clock.h"
#include "db/decisions.h"
#include "db/registration.h"
#include "db/snapshot.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {

namespace {

// Used when a request names no actor, or no selection source.
constexpr const char* kDefaultActor = "quor-runtime-pack";
constexpr const char* kDefaultSource = "runtime-explicit";
constexpr const char* kSelectedEvent = "repo-pack-selected";
constexpr const char* kClearedEvent = "repo-pack-cleared";

constexpr const char* kSelectSelection =
    "SELECT selected_pack_id, selection_source, updated_at FROM repo_pack_selection "
    "WHERE target_id = ?1";
constexpr const char* kUpsertSelection =
    "INSERT INTO repo_pack_selection (target_id, selected_pack_id, selection_source, updated_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(target_id) DO UPDATE SET "
    "selected_pack_id = excluded.selected_pack_id, selection_source = excluded.selection_source, "
    "updated_at = excluded.updated_at";
constexpr const char* kDeleteSelection = "DELETE FROM repo_pack_selection WHERE target_id = ?1";
// Pack changes never invalidate outputs: compatibility_dirty is fixed at 0.
constexpr const char* kInsertStateRevision =
    "INSERT INTO state_revisions (target_id, revision, change_kind, trigger_command, "
    "state_digest, compatibility_dirty, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)";

struct OpenedTarget {
  std::filesystem::path root;
  Connection conn;
  int64_t target_id;
};

// `renormalize`: opening creates a root that did not exist; the snapshot that
// follows a change then finds it and names it canonically, so the change must
// be recorded under that name too, or it would land on another target row.
Result<OpenedTarget> open_and_register(std::string_view target_root, bool renormalize) {
  QUOR_TRY(auto root, normalize_target_root(target_root));
  QUOR_TRY(auto conn, open_connection(root));
  if (renormalize) {
    QUOR_TRY(root, normalize_target_root(target_root));
  }
  QUOR_TRY(int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  return OpenedTarget{std::move(root), std::move(conn), target_id};
}

Result<std::optional<StoredRepoPackSelection>> read_selection(Connection& conn, int64_t target_id) {
  QUOR_TRY(auto stmt, conn.prepare(kSelectSelection));
  QUOR_CHECK(stmt.bind_all({target_id}));
  QUOR_TRY(bool has_row, stmt.step());
  // No row means no explicit selection, which is not an error.
  if (!has_row) return std::optional<StoredRepoPackSelection>{};
  QUOR_TRY(auto pack_id, stmt.get_text(0));
  QUOR_TRY(auto source, stmt.get_text(1));
  QUOR_TRY(auto updated_at, stmt.get_text(2));
  return std::optional<StoredRepoPackSelection>{
      StoredRepoPackSelection{std::move(pack_id), std::move(source), std::move(updated_at)}};
}

}  // namespace

Result<std::optional<StoredRepoPackSelection>> load_repo_pack_selection_row(Connection& conn,
                                                                            int64_t target_id) {
  return with_context("failed to load repo pack selection", read_selection(conn, target_id));
}

Status upsert_repo_pack_selection_row(EventWriter& writer, int64_t target_id,
                                      std::string_view pack_id, std::string_view selection_source,
                                      std::string_view now) {
  // One row per target: a second selection replaces the pack, source and time.
  QUOR_CHECK(writer.execute(kUpsertSelection, {target_id, pack_id, selection_source, now}));
  return {};
}

Status apply_repo_pack_selection_event(Transaction& tx, StoredExecutionState& state,
                                       int64_t target_id, std::string_view event_type,
                                       const std::optional<std::string>& trigger_command,
                                       const std::optional<std::string>& actor,
                                       std::string_view reason, std::string_view now) {
  // The event copies the state's operation, lifecycle, task, next command and blockers, and names
  // the trigger command as its source. It carries no artifacts, and its actor falls back to
  // kDefaultActor.
  RuntimeEvent event;
  // A failure here returns before anything in this call is written.
  QUOR_TRY(event.revision, next_revision(state.revision, "execution-state"));
  event.operation_id = state.operation_id;
  event.event_type = std::string(event_type);
  event.lifecycle = state.lifecycle;
  event.task = state.task;
  event.source_command = trigger_command;
  event.reason = std::string(reason);
  event.next_command = state.next_command;
  event.blocked_by = state.blocked_by;
  event.artifacts = Artifacts{};
  event.actor = actor.value_or(kDefaultActor);
  event.recorded_at = std::string(now);
  QUOR_TRY(int64_t event_id, insert_event(tx, target_id, event));

  // Only the revision, the last event and the time move; the trigger command
  // does not become the state's source command.
  state.revision = event.revision;
  // The caller's state is changed in place before the later writes run, so after a failing write
  // the object already holds the new revision.
  state.last_event_id = event_id;
  state.updated_at = std::string(now);
  QUOR_CHECK(upsert_state(tx, state));

  // Read after state.revision has advanced, so this asks for the decision one below the new
  // revision. A stored one is carried forward through normalize_runtime_decision at now. Only when
  // none is stored is one derived from the already updated state.
  QUOR_TRY(auto previous, load_decision_row(tx.connection(), target_id, state.revision - 1));
  RuntimeDecision decision = normalize_runtime_decision(
      previous ? std::move(*previous) : decision_from_state(state, now), now);
  QUOR_CHECK(insert_decision(tx, target_id, state.revision, decision));

  // The digest covers the state as just stored, with its new revision, event id and time.
  QUOR_TRY(std::string digest, state_digest(state));
  // change_kind is the event type, so the row reads 'repo-pack-selected' or 'repo-pack-cleared'.
  QUOR_CHECK(tx.execute(kInsertStateRevision,
                        {target_id, state.revision, event_type, trigger_command, digest, now}));
  return {};
}

Result<RuntimeSnapshot> set_repo_pack_selection(const SetRepoPackSelectionRequest& request) {
  QUOR_TRY(auto target, open_and_register(request.target_root, true));
  const std::string root_text = lossy_path_text(target.root);
  QUOR_TRY(auto current, load_repo_pack_selection_row(target.conn, target.target_id));
  // Only the pack id is compared. Selecting the current pack again with another selection_source
  // writes nothing and returns the current snapshot.
  if (current && current->selected_pack_id == request.pack_id) {
    return get_runtime_snapshot(root_text);
  }
  // The state is read before the transaction begins. check_revision_kept is then given that
  // revision inside the transaction, before any write.
  QUOR_TRY(auto state, load_state_row(target.conn, target.target_id));
  const std::string now = timestamp_now();
  run_write_lock_hook();
  {
    QUOR_TRY(auto tx, with_context("failed to start repo-pack selection transaction",
                                   Transaction::begin_immediate(target.conn)));
    QUOR_CHECK(check_revision_kept(tx, target.target_id, state.revision, target.root));
    // An absent selection_source is stored as kDefaultSource.
    QUOR_CHECK(upsert_repo_pack_selection_row(tx, target.target_id, request.pack_id,
                                              request.selection_source.value_or(kDefaultSource),
                                              now));
    QUOR_CHECK(apply_repo_pack_selection_event(tx, state, target.target_id, kSelectedEvent,
                                               request.trigger_command, request.actor,
                                               "Selected MCP pack " + request.pack_id + ".", now));
    // The block ends the transaction object's life before the snapshot is read.
    QUOR_CHECK(tx.commit());
  }
  return get_runtime_snapshot(root_text);
}

Result<RuntimeSnapshot> clear_repo_pack_selection(const ClearRepoPackSelectionRequest& request) {
  QUOR_TRY(auto target, open_and_register(request.target_root, true));
  const std::string root_text = lossy_path_text(target.root);
  QUOR_TRY(auto current, load_repo_pack_selection_row(target.conn, target.target_id));
  // Clearing when nothing is selected writes no event and no revision.
  if (!current) return get_runtime_snapshot(root_text);
  QUOR_TRY(auto state, load_state_row(target.conn, target.target_id));
  const std::string now = timestamp_now();
  run_write_lock_hook();
  {
    QUOR_TRY(auto tx, with_context("failed to start repo-pack clear transaction",
                                   Transaction::begin_immediate(target.conn)));
    QUOR_CHECK(check_revision_kept(tx, target.target_id, state.revision, target.root));
    QUOR_CHECK(tx.execute(kDeleteSelection, {target.target_id}));
    QUOR_CHECK(apply_repo_pack_selection_event(tx, state, target.target_id, kClearedEvent,
                                               request.trigger_command, request.actor,
                                               "Cleared the explicit MCP pack selection.", now));
    QUOR_CHECK(tx.commit());
  }
  return get_runtime_snapshot(root_text);
}

Result<RepoPackSelectionStatus> get_repo_pack_selection_status(std::string_view target_root) {
  // false: a status read does not normalise the root a second time.
  QUOR_TRY(auto target, open_and_register(target_root, false));
  QUOR_TRY(auto current, load_repo_pack_selection_row(target.conn, target.target_id));
  RepoPackSelectionStatus status;
  status.target_root = lossy_path_text(target.root);
  // With no selection row, the pack id, source and time keep their default values.
  if (current) {
    status.selected_pack_id = std::move(current->selected_pack_id);
    status.selected_pack_source = std::move(current->selection_source);
    status.updated_at = std::move(current->updated_at);
  }
  return status;
}

}  // namespace quor::db
