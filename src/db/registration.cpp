/*
 * Registers a target root and makes sure it has execution state and a stored decision for its
 * current revision. ensure_initialized upserts the repo_targets row and then either bootstraps a
 * target without state or fills in a missing decision. Both paths check once without a lock and
 * again inside an immediate transaction, so concurrent first calls write one set of rows.
 */
#include "db/registration.h"

#include <utility>

#include "db/clock.h"
#include "db/decisions.h"
#include "db/legacy_import.h"
#include "db/outputs.h"
#include "db/state_rows.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// ?5 fills both created_at and last_seen_at, so a conflict keeps the first created_at. The label
// is always overwritten, while a NULL project type or profile name keeps the stored value through
// COALESCE.
constexpr const char* kUpsertTarget =
    "INSERT INTO repo_targets (canonical_root, root_label, project_type, profile_name, "
    "created_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
    "ON CONFLICT(canonical_root) DO UPDATE SET root_label = excluded.root_label, "
    "project_type = COALESCE(excluded.project_type, repo_targets.project_type), "
    "profile_name = COALESCE(excluded.profile_name, repo_targets.profile_name), "
    "last_seen_at = excluded.last_seen_at";

// Revision 0 of a fresh target, recorded as a seed with no trigger command and compatibility_dirty
// set to 1.
constexpr const char* kSeedRevision =
    "INSERT INTO state_revisions (target_id, revision, change_kind, trigger_command, "
    "state_digest, compatibility_dirty, recorded_at) "
    "VALUES (?1, 0, 'seed', NULL, ?2, 1, ?3)";

Result<int64_t> lookup_target_id(Connection& conn, const std::string& canonical_root) {
  QUOR_TRY(Statement stmt, conn.prepare("SELECT id FROM repo_targets WHERE canonical_root = ?1"));
  QUOR_CHECK(stmt.bind_all({canonical_root}));
  QUOR_TRY(const bool row, stmt.step());
  if (!row) return fail("no repo_targets row for " + canonical_root);
  return stmt.get_int64(0);
}

Result<bool> has_execution_state(Connection& conn, int64_t target_id) {
  QUOR_TRY(Statement stmt,
           conn.prepare("SELECT COUNT(*) FROM execution_state WHERE target_id = ?1"));
  QUOR_CHECK(stmt.bind_all({target_id}));
  QUOR_TRY(const bool row, stmt.step());
  if (!row) return false;
  QUOR_TRY(const int64_t count, stmt.get_int64(0));
  return count > 0;
}

// Stores the derived decision of the current revision when it has none. The check is
// repeated under the write lock so two registrations cannot both insert it.
Status ensure_current_decision(Connection& conn, int64_t target_id) {
  QUOR_TRY(StoredExecutionState state, load_state_row(conn, target_id));
  QUOR_TRY(std::optional<RuntimeDecision> decision,
           load_decision_row(conn, target_id, state.revision));
  // Returns without taking the write lock when the decision is already stored.
  if (decision) return {};

  QUOR_TRY(Transaction tx, Transaction::begin_immediate(conn));
  QUOR_TRY(state, load_state_row(conn, target_id));
  QUOR_TRY(decision, load_decision_row(conn, target_id, state.revision));
  if (decision) return {};
  // The decision is stamped with the state's own update time, so deriving it again for the same
  // revision gives the same time. Only a state without one uses the clock.
  const std::string stamp = state.updated_at ? *state.updated_at : timestamp_now();
  QUOR_CHECK(insert_decision(tx, target_id, state.revision, decision_from_state(state, stamp)));
  return tx.commit();
}

Status seed_idle_state(Transaction& tx, const std::filesystem::path& root, int64_t target_id) {
  const std::string seed_time = timestamp_now();
  StoredExecutionState seed;
  seed.target_id = target_id;
  seed.revision = 0;
  seed.lifecycle = RuntimeLifecycle::kIdle;
  seed.updated_at = seed_time;
  // The state row is written first, then the decision, the digest and the revision row, all for
  // revision 0 with one timestamp. Every output is then marked stale against that time.
  QUOR_CHECK(upsert_state(tx, seed));
  QUOR_CHECK(insert_decision(tx, target_id, 0, decision_from_state(seed, seed_time)));
  QUOR_TRY(const std::string digest, state_digest(seed));
  QUOR_CHECK(tx.execute(kSeedRevision, {target_id, digest, seed_time}));
  return mark_all_outputs_stale(tx, target_id, root, seed_time);
}

// Import or seed as one transaction; false when another request bootstrapped the
// target meanwhile. The legacy files are read before it starts, so a file that does
// not read leaves nothing behind.
Result<bool> bootstrap(Connection& conn, const std::filesystem::path& root, int64_t target_id) {
  QUOR_TRY(std::optional<LegacyImport> import, read_legacy_import(root, target_id));
  QUOR_TRY(Transaction tx, Transaction::begin_immediate(conn));
  QUOR_TRY(const bool has_state, has_execution_state(conn, target_id));
  // Another request bootstrapped between the unlocked check and this one. Returning false sends
  // the caller on to the decision check.
  if (has_state) return false;
  if (import) {
    QUOR_CHECK(store_legacy_import(tx, root, std::move(*import)));
  } else {
    QUOR_CHECK(seed_idle_state(tx, root, target_id));
  }
  QUOR_CHECK(tx.commit());
  return true;
}

}  // namespace

std::string default_root_label(const std::filesystem::path& root) {
  std::optional<std::filesystem::path> last;
  // Components are walked in order, skipping empty ones and ".". So "/home/u/repo/" gives "repo",
  // while "/" has no components and "a/.." ends in "..", and both fall back to the whole root
  // text.
  for (const std::filesystem::path& part : root.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return lossy_path_text(root);
  return lossy_path_text(*last);
}

Result<int64_t> ensure_initialized(Connection& conn, const std::filesystem::path& root,
                                   const std::optional<std::string>& root_label,
                                   const std::optional<std::string>& project_type,
                                   const std::optional<std::string>& profile_name) {
  const std::string canonical_root = lossy_path_text(root);
  const std::string label = root_label ? *root_label : default_root_label(root);
  const std::string now = timestamp_now();
  QUOR_CHECK(conn.execute(kUpsertTarget, {canonical_root, label, project_type, profile_name, now}));
  QUOR_TRY(const int64_t target_id, with_context("failed to resolve repo target row",
                                                 lookup_target_id(conn, canonical_root)));
  QUOR_TRY(const bool has_state, has_execution_state(conn, target_id));
  if (!has_state) {
    QUOR_TRY(const bool bootstrapped, bootstrap(conn, root, target_id));
    // A bootstrap that wrote the state returns here without the decision check; false falls
    // through to it.
    if (bootstrapped) return target_id;
  }
  QUOR_CHECK(ensure_current_decision(conn, target_id));
  return target_id;
}

Result<OpenedRoot> open_root(std::string_view target_root) {
  QUOR_TRY(auto root, normalize_target_root(target_root));
  QUOR_TRY(auto conn, open_connection(root));
  // The first result only located the database; this second pass sees the root as it exists after
  // open_connection.
  QUOR_TRY(root, normalize_target_root(target_root));
  return OpenedRoot{std::move(root), std::move(conn)};
}

}  // namespace quor::db
