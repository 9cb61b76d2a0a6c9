/*
 * Maps the execution_state, execution_events and decision_state tables to StoredExecutionState,
 * RuntimeEvent and RuntimeDecision and back, using cached prepared statements whose column order
 * the readers follow by index. Writes go through an EventWriter, which both a Transaction and a
 * bare Connection are passed as. The digest serialises a state in a fixed key order and hashes
 * that text. The only shared state is the process-wide write-lock hook pointer.
 */
#include "db/state_rows.h"

#include <atomic>
#include <string>

#include "db/clock.h"
#include "db/digest.h"
#include "db/json_columns.h"
#include "db/state_values.h"
#include "models/json_writer.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// The column order here is the index order read_state uses, so adding or moving a column means
// shifting every later get_* index there.
constexpr const char* kSelectState =
    "SELECT target_id, revision, operation_id, task, source_command, lifecycle, reason, "
    "next_command, blocked_by_json, artifacts_json, last_event_id, updated_at "
    "FROM execution_state WHERE target_id = ?1";

// Only the revision is selected, so the revision check inside a write never decodes the whole row.
constexpr const char* kSelectRevision = "SELECT revision FROM execution_state WHERE target_id = ?1";

// Atomic so a test can set it on one thread while a change loads it on another; nullptr means the
// hook does nothing.
std::atomic<WriteLockHook> write_lock_hook = nullptr;

// Every column but target_id is replaced on conflict, so callers must pass the whole state, not
// just the fields they changed.
constexpr const char* kUpsertState =
    "INSERT INTO execution_state (target_id, revision, operation_id, task, source_command, "
    "lifecycle, reason, next_command, blocked_by_json, artifacts_json, last_event_id, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(target_id) DO UPDATE SET revision = excluded.revision, "
    "operation_id = excluded.operation_id, task = excluded.task, "
    "source_command = excluded.source_command, lifecycle = excluded.lifecycle, "
    "reason = excluded.reason, next_command = excluded.next_command, "
    "blocked_by_json = excluded.blocked_by_json, artifacts_json = excluded.artifacts_json, "
    "last_event_id = excluded.last_event_id, updated_at = excluded.updated_at";

// The placeholders put event_type before operation_id, unlike kEventColumns, so the value list in
// insert_event must follow this order and not the read order.
constexpr const char* kInsertEvent =
    "INSERT INTO execution_events (target_id, revision, event_type, operation_id, lifecycle, "
    "task, source_command, reason, next_command, blocked_by_json, artifacts_json, actor, "
    "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

constexpr const char* kInsertDecision =
    "INSERT INTO decision_state (target_id, revision, current_step_id, current_step_label, "
    "current_step_status, next_command, readiness_label, readiness_tone, readiness_detail, "
    "next_action_json, recovery_json, decision_source, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// Matches the exact revision, so a decision stored for an older revision is never returned for a
// newer state.
constexpr const char* kSelectDecision =
    "SELECT current_step_id, current_step_label, current_step_status, next_command, "
    "readiness_label, readiness_tone, readiness_detail, next_action_json, recovery_json, "
    "decision_source, updated_at FROM decision_state WHERE target_id = ?1 AND revision = ?2";

// Tries each of the kCount lifecycles by exact api_name first and falls back to from_any only when
// none match; an unparseable value fails with the text quoted.
Result<RuntimeLifecycle> lifecycle_column(const Statement& row, int col) {
  QUOR_TRY(std::string text, row.get_text(col));
  // Rows hold the API spelling: match it before the lenient parse and its trimming.
  for (int i = 0; i < RuntimeLifecycle::kCount; ++i) {
    const RuntimeLifecycle lifecycle(static_cast<RuntimeLifecycle::Value>(i));
    if (text == lifecycle.api_name()) return lifecycle;
  }
  auto lifecycle = RuntimeLifecycle::from_any(text);
  if (!lifecycle) return fail("unknown lifecycle `" + text + "`");
  return *lifecycle;
}

// The column is read as text before decoding, so a NULL or non-text column fails in get_text, not
// in the JSON parse.
template <class T>
Result<T> json_column(const Statement& row, int col) {
  QUOR_TRY(std::string text, row.get_text(col));
  return json_from_str<T>(text);
}

// Unlike the decision read, a missing row is an error here, not an empty result.
Result<StoredExecutionState> read_state(Connection& conn, int64_t target_id) {
  // Registration reads the state, and so does the operation after it.
  QUOR_TRY(StatementLoan loan, conn.prepare_cached(kSelectState));
  Statement& stmt = *loan;
  QUOR_CHECK(stmt.bind_all({target_id}));
  QUOR_TRY(bool found, stmt.step());
  if (!found) return fail("no execution_state row for target " + std::to_string(target_id));
  StoredExecutionState s;
  QUOR_TRY(s.target_id, stmt.get_int64(0));
  QUOR_TRY(s.revision, stmt.get_int64(1));
  QUOR_TRY(s.operation_id, stmt.get_optional_text(2));
  QUOR_TRY(s.task, stmt.get_optional_text(3));
  QUOR_TRY(s.source_command, stmt.get_optional_text(4));
  QUOR_TRY(s.lifecycle, lifecycle_column(stmt, 5));
  QUOR_TRY(s.reason, stmt.get_optional_text(6));
  QUOR_TRY(s.next_command, stmt.get_optional_text(7));
  QUOR_TRY(s.blocked_by, json_column<std::vector<std::string>>(stmt, 8));
  QUOR_TRY(s.artifacts, json_column<Artifacts>(stmt, 9));
  QUOR_TRY(s.last_event_id, stmt.get_optional_int64(10));
  QUOR_TRY(s.updated_at, stmt.get_optional_text(11));
  return s;
}

Status write_state(EventWriter& writer, const StoredExecutionState& s) {
  QUOR_TRY(std::string blocked_by, json_string(s.blocked_by));
  QUOR_TRY(std::string artifacts, json_string(s.artifacts));
  // A state with no updated_at is stamped at write time, so the stored row always carries a
  // timestamp.
  const std::string updated_at = s.updated_at ? *s.updated_at : timestamp_now();
  QUOR_CHECK(writer.execute(
      kUpsertState,
      {s.target_id, s.revision, s.operation_id, s.task, s.source_command, s.lifecycle.api_name(),
       s.reason, s.next_command, blocked_by, artifacts, s.last_event_id, updated_at}));
  return {};
}

// Indices 0 to 10 follow kSelectDecision's column order.
Result<RuntimeDecision> read_decision(const Statement& row) {
  RuntimeDecision d;
  QUOR_TRY(d.current_step_id, row.get_text(0));
  QUOR_TRY(d.current_step_label, row.get_text(1));
  QUOR_TRY(d.current_step_status, row.get_text(2));
  QUOR_TRY(d.next_command, row.get_optional_text(3));
  QUOR_TRY(d.readiness_label, row.get_text(4));
  QUOR_TRY(d.readiness_tone, row.get_text(5));
  QUOR_TRY(d.readiness_detail, row.get_text(6));
  QUOR_TRY(d.next_action, json_column<std::optional<RuntimeDecisionAction>>(row, 7));
  QUOR_TRY(d.recovery, json_column<std::optional<RuntimeDecisionRecovery>>(row, 8));
  QUOR_TRY(d.decision_source, row.get_text(9));
  QUOR_TRY(d.updated_at, row.get_text(10));
  return d;
}

// No row gives an empty optional, so a caller can tell "no decision stored" from a row that fails
// to decode.
Result<std::optional<RuntimeDecision>> read_decision_row(Connection& conn, int64_t target_id,
                                                         int64_t revision) {
  QUOR_TRY(StatementLoan loan, conn.prepare_cached(kSelectDecision));
  Statement& stmt = *loan;
  QUOR_CHECK(stmt.bind_all({target_id, revision}));
  QUOR_TRY(bool found, stmt.step());
  if (!found) return std::optional<RuntimeDecision>();
  QUOR_TRY(RuntimeDecision d, read_decision(stmt));
  return std::optional<RuntimeDecision>(std::move(d));
}

// None becomes JSON null rather than an empty string, so the digest of an absent field differs
// from that of an empty one.
void write_optional_text(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

// The overflow builtin catches the one input with no successor: 41 gives 42, but the largest
// int64_t fails instead of wrapping.
Result<int64_t> next_revision(int64_t revision, std::string_view what) {
  int64_t next = 0;
  if (__builtin_add_overflow(revision, 1, &next)) {
    return fail(std::string(what) + " revision " + std::to_string(revision) +
                " cannot advance: no 64-bit revision follows it");
  }
  return next;
}

// With read = 7, a stored 7 or 9 passes, while a stored 5 or a missing row fails.
Status check_revision_kept(Transaction& tx, int64_t target_id, int64_t read,
                           const std::filesystem::path& root) {
  QUOR_TRY(StatementLoan stmt, tx.connection().prepare_cached(kSelectRevision));
  QUOR_CHECK(stmt->bind_all({target_id}));
  QUOR_TRY(const bool found, stmt->step());
  std::optional<int64_t> stored;
  if (found) {
    QUOR_TRY(stored, stmt->get_int64(0));
  }
  if (stored && *stored >= read) return {};
  return fail("runtime database at " + lossy_path_text(runtime_db_path(root)) +
              " went back from revision " + std::to_string(read) + " to " +
              (stored ? std::to_string(*stored) : "none") + " during the request");
}

void set_write_lock_hook(WriteLockHook hook) { write_lock_hook = hook; }

void run_write_lock_hook() {
  // The pointer is loaded once, so a hook swapped in after the load does not affect this call.
  if (WriteLockHook hook = write_lock_hook.load()) hook();
}

Result<StoredExecutionState> load_state_row(Connection& conn, int64_t target_id) {
  return with_context("failed to load execution_state row", read_state(conn, target_id));
}

// Both entry points share write_state; only the kind of writer differs.
Status upsert_state(Transaction& tx, const StoredExecutionState& state) {
  return write_state(tx, state);
}

Status upsert_state_direct(Connection& conn, const StoredExecutionState& state) {
  return write_state(conn, state);
}

// Blockers and artifacts are normalised before encoding, so the stored lists can differ from the
// event's; the id is read from the same writer right after the insert.
Result<int64_t> insert_event(EventWriter& writer, int64_t target_id, const RuntimeEvent& event) {
  QUOR_TRY(std::string blocked_by, json_string(normalize_string_list(event.blocked_by)));
  QUOR_TRY(std::string artifacts, json_string(normalize_artifacts(event.artifacts)));
  QUOR_CHECK(writer.execute(
      kInsertEvent, {target_id, event.revision, event.event_type, event.operation_id,
                     event.lifecycle.api_name(), event.task, event.source_command, event.reason,
                     event.next_command, blocked_by, artifacts, event.actor, event.recorded_at}));
  return writer.last_insert_rowid();
}

Status insert_decision(EventWriter& writer, int64_t target_id, int64_t revision,
                       const RuntimeDecision& d) {
  // Both optional fields are encoded even when empty, so every decision row has text in these
  // columns.
  QUOR_TRY(std::string next_action, json_string(d.next_action));
  QUOR_TRY(std::string recovery, json_string(d.recovery));
  QUOR_CHECK(
      writer.execute(kInsertDecision,
                     {target_id, revision, d.current_step_id, d.current_step_label,
                      d.current_step_status, d.next_command, d.readiness_label, d.readiness_tone,
                      d.readiness_detail, next_action, recovery, d.decision_source, d.updated_at}));
  return {};
}

Result<std::optional<RuntimeDecision>> load_decision_row(Connection& conn, int64_t target_id,
                                                         int64_t revision) {
  return with_context("failed to load decision_state row",
                      read_decision_row(conn, target_id, revision));
}

// target_id and last_event_id are left out, so two states that differ only in those share a
// digest; blockers and artifacts are written as held, without normalising, and updated_at goes
// under the key last_updated_at.
Result<std::string> state_digest_text(const StoredExecutionState& s) {
  json::Writer w;
  w.begin_object();
  w.key("revision");
  w.int64(s.revision);
  w.key("operation_id");
  write_optional_text(w, s.operation_id);
  w.key("task");
  write_optional_text(w, s.task);
  w.key("source_command");
  write_optional_text(w, s.source_command);
  w.key("lifecycle");
  w.string(s.lifecycle.api_name());
  w.key("reason");
  write_optional_text(w, s.reason);
  w.key("next_command");
  write_optional_text(w, s.next_command);
  w.key("blocked_by");
  w.begin_array();
  for (const auto& item : s.blocked_by) w.string(item);
  w.end_array();
  w.key("artifacts");
  w.begin_object();
  for (const auto& [kind, list] : s.artifacts) {
    w.key(kind);
    w.begin_array();
    for (const auto& item : list) w.string(item);
    w.end_array();
  }
  w.end_object();
  w.key("last_updated_at");
  write_optional_text(w, s.updated_at);
  w.end_object();
  return w.take();
}

Result<std::string> state_digest(const StoredExecutionState& state) {
  QUOR_TRY(std::string text, state_digest_text(state));
  return sha256_hex(text);
}

// Indices follow kEventColumns; event_id is read as optional, while actor and recorded_at are
// required.
Result<RuntimeEvent> event_from_row(const Statement& row) {
  RuntimeEvent e;
  QUOR_TRY(e.event_id, row.get_optional_int64(0));
  QUOR_TRY(e.revision, row.get_int64(1));
  QUOR_TRY(e.operation_id, row.get_optional_text(2));
  QUOR_TRY(e.event_type, row.get_text(3));
  QUOR_TRY(e.lifecycle, lifecycle_column(row, 4));
  QUOR_TRY(e.task, row.get_optional_text(5));
  QUOR_TRY(e.source_command, row.get_optional_text(6));
  QUOR_TRY(e.reason, row.get_optional_text(7));
  QUOR_TRY(e.next_command, row.get_optional_text(8));
  QUOR_TRY(e.blocked_by, json_column<std::vector<std::string>>(row, 9));
  QUOR_TRY(e.artifacts, json_column<Artifacts>(row, 10));
  QUOR_TRY(e.actor, row.get_text(11));
  QUOR_TRY(e.recorded_at, row.get_text(12));
  return e;
}

}  // namespace quor::db
