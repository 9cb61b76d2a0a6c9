/*
 * Builds the read views of one target: the full runtime snapshot, and the list of its execution
 * events after a revision. Both begin with open_and_register, which normalises the root, opens the
 * database and runs registration, so a first read of an unknown root creates its row, state and
 * decision. The snapshot then joins the state row with its last event, the decision of its
 * revision and the derived-output rows.
 */
#include "db/snapshot.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/clock.h"
#include "db/decisions.h"
#include "db/registration.h"
#include "db/state_rows.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// None when the state names no event or the named row is gone.
Result<std::optional<RuntimeEvent>> load_last_event(Connection& conn, int64_t target_id,
                                                    std::optional<int64_t> event_id) {
  if (!event_id) return std::optional<RuntimeEvent>{};
  // The event is matched on target_id as well, so an id that belongs to another target gives none.
  QUOR_TRY(Statement stmt, conn.prepare(std::string("SELECT ") + kEventColumns +
                                        " FROM execution_events WHERE target_id = ?1 AND "
                                        "event_id = ?2"));
  QUOR_CHECK(stmt.bind_all({target_id, *event_id}));
  QUOR_TRY(const bool row, stmt.step());
  if (!row) return std::optional<RuntimeEvent>{};
  QUOR_TRY(RuntimeEvent event, event_from_row(stmt));
  return std::optional<RuntimeEvent>(std::move(event));
}

// Rows come sorted by output_name, so repeated snapshots list outputs in the same order. Nullable
// columns stay absent rather than taking defaults.
Result<std::vector<DerivedOutputStatus>> load_freshness(Connection& conn, int64_t target_id) {
  QUOR_TRY(Statement stmt,
           conn.prepare("SELECT output_name, path, freshness, source_revision, generated_at, "
                        "invalidated_at, last_error FROM derived_outputs WHERE target_id = ?1 "
                        "ORDER BY output_name ASC"));
  QUOR_CHECK(stmt.bind_all({target_id}));
  std::vector<DerivedOutputStatus> rows;
  for (;;) {
    QUOR_TRY(const bool row, stmt.step());
    if (!row) break;
    DerivedOutputStatus s;
    QUOR_TRY(s.output_name, stmt.get_text(0));
    QUOR_TRY(s.path, stmt.get_text(1));
    QUOR_TRY(s.freshness, stmt.get_text(2));
    QUOR_TRY(s.source_revision, stmt.get_optional_int64(3));
    QUOR_TRY(s.generated_at, stmt.get_optional_text(4));
    QUOR_TRY(s.invalidated_at, stmt.get_optional_text(5));
    QUOR_TRY(s.last_error, stmt.get_optional_text(6));
    rows.push_back(std::move(s));
  }
  return rows;
}

struct OpenedTarget {
  std::filesystem::path root;
  Connection conn;
  int64_t target_id;
};

Result<OpenedTarget> open_and_register(std::string_view target_root) {
  QUOR_TRY(std::filesystem::path root, normalize_target_root(target_root));
  QUOR_TRY(Connection conn, open_connection(root));
  // No label, project type or profile is passed. COALESCE keeps the stored type and profile, while
  // the label is rewritten to the default one.
  QUOR_TRY(const int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  return OpenedTarget{std::move(root), std::move(conn), target_id};
}

}  // namespace

Result<RuntimeSnapshot> get_runtime_snapshot(std::string_view target_root) {
  QUOR_TRY(OpenedTarget target, open_and_register(target_root));
  Connection& conn = target.conn;
  QUOR_TRY(StoredExecutionState state, load_state_row(conn, target.target_id));
  QUOR_TRY(std::optional<RuntimeEvent> last_event,
           with_context("failed to load last execution event",
                        load_last_event(conn, target.target_id, state.last_event_id)));
  QUOR_TRY(std::optional<RuntimeDecision> decision,
           load_decision_row(conn, target.target_id, state.revision));
  // A revision with no stored decision gets one derived on the spot and not written back. It is
  // stamped with the state's update time or, failing that, the epoch text.
  if (!decision) {
    decision = decision_from_state(state, state.updated_at.value_or(std::string(kEpochTimestamp)));
  }
  QUOR_TRY(std::vector<DerivedOutputStatus> freshness, load_freshness(conn, target.target_id));

  RuntimeSnapshot snapshot;
  snapshot.target_root = lossy_path_text(target.root);
  snapshot.revision = state.revision;
  snapshot.operation_id = state.operation_id;
  snapshot.task = state.task;
  snapshot.source_command = state.source_command;
  snapshot.lifecycle = state.lifecycle;
  snapshot.reason = state.reason;
  snapshot.next_command = state.next_command;
  snapshot.blocked_by = state.blocked_by;
  snapshot.artifacts = state.artifacts;
  snapshot.last_updated_at = state.updated_at;
  snapshot.last_event = std::move(last_event);
  // Readiness is derived from the state row rather than taken from the decision.
  snapshot.readiness = readiness_from_state(state);
  snapshot.decision = std::move(*decision);
  snapshot.derived_freshness = std::move(freshness);
  return snapshot;
}

Result<ExecutionEventList> list_execution_events(const ListExecutionEventsQuery& query) {
  QUOR_TRY(OpenedTarget target, open_and_register(query.target_root));
  Connection& conn = target.conn;
  QUOR_TRY(StoredExecutionState state, load_state_row(conn, target.target_id));
  // Without after_revision, every event above revision 0 is listed; the seed at revision 0 writes
  // a revision row but no event.
  const int64_t after = query.after_revision.value_or(0);

  QUOR_TRY(Statement stmt, conn.prepare(std::string("SELECT ") + kEventColumns +
                                        " FROM execution_events WHERE target_id = ?1 AND "
                                        "revision > ?2 ORDER BY revision ASC"));
  QUOR_CHECK(stmt.bind_all({target.target_id, after}));
  ExecutionEventList list;
  list.target_root = lossy_path_text(target.root);
  // latest_revision is the state's revision, even when the filter leaves the list empty.
  list.latest_revision = state.revision;
  // Sized up front: doubling a list of large records touches twice the memory. Only a
  // hint, so a failed count changes nothing.
  if (auto count = conn.prepare("SELECT count(*) FROM execution_events WHERE target_id = ?1 "
                                "AND revision > ?2");
      count && count->bind_all({target.target_id, after}) && count->step().value_or(false)) {
    // A negative count is clamped to 0 before the cast to size_t.
    list.events.reserve(static_cast<size_t>(std::max<int64_t>(0, count->column_int64(0))));
  }
  for (;;) {
    QUOR_TRY(const bool row, stmt.step());
    if (!row) break;
    auto event = event_from_row(stmt);
    // A stored row that does not decode fails the list with the query layer's own text.
    if (!event) return fail("Query is not read-only");
    list.events.push_back(std::move(*event));
  }
  return list;
}

}  // namespace quor::db
