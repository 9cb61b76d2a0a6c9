/*
 * Computes and records a target's next execution state. transition_execution_state opens the
 * store, registers the target if needed and loads the stored state row. Then, inside one immediate
 * transaction, it checks that the revision it read is still the stored one and builds the next
 * state with next_execution_state. It then writes the event from state_event, the state row, a
 * decision, stale marks for outputs and a state_revisions row, and commits. Outputs are
 * materialised and the snapshot is read only after the commit. open_target registers with the
 * request's label, project type and profile, materialises the default outputs and answers the
 * snapshot, without recording a transition.
 */
#include "db/transitions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/clock.h"
#include "db/decisions.h"
#include "db/materializer.h"
#include "db/outputs.h"
#include "db/registration.h"
#include "db/snapshot.h"
#include "db/state_values.h"
#include "db/uuid.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/target_root.h"

namespace quor::db {

namespace {

// Recorded as the event's actor when the request names none.
constexpr const char* kDefaultActor = "quor-runtime";

// One row per transition: ?3 is the event type, and ?6 (compatibility_dirty) is 1 when any output
// was marked stale and 0 when the invalidation list was empty.
constexpr const char* kInsertStateRevision =
    "INSERT INTO state_revisions (target_id, revision, change_kind, trigger_command, "
    "state_digest, compatibility_dirty, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Precedence: going idle clears the id, then the request's own id, then previous's when reusing,
// else a fresh id. Example: running, no id in the request, reuse on, previous "abc" gives "abc";
// with no previous id it gives a new UUID.
std::optional<std::string> next_operation_id(const TransitionExecutionStateRequest& request,
                                             bool reuse, const StoredExecutionState& previous) {
  // Going idle ends the operation, whatever the caller named.
  if (request.lifecycle == RuntimeLifecycle::kIdle) return std::nullopt;
  if (request.operation_id) return request.operation_id;
  if (reuse && previous.operation_id) return previous.operation_id;
  return new_uuid_v4();
}

}  // namespace

Result<StoredExecutionState> next_execution_state(const StoredExecutionState& previous,
                                                  const TransitionExecutionStateRequest& request,
                                                  std::string_view now) {
  const bool idle = request.lifecycle == RuntimeLifecycle::kIdle;
  // Reuse defaults to on unless going idle, and the request may override either way. Example: idle
  // with reuse_operation unset gives reuse false, so neither task nor source command is carried.
  const bool reuse = request.reuse_operation.value_or(!idle);

  StoredExecutionState next;
  next.target_id = previous.target_id;
  QUOR_TRY(next.revision, next_revision(previous.revision, "execution-state"));
  next.operation_id = next_operation_id(request, reuse, previous);
  // Merging needs the kept id to really be previous's. Example: previous "a", request naming "b"
  // with reuse on gives id "b", merge false, and only the request's artifacts (or none).
  const bool merge =
      !idle && reuse && previous.operation_id && next.operation_id == previous.operation_id;
  next.artifacts = merge ? merge_artifacts(previous.artifacts, request.artifacts)
                         : normalize_artifacts(request.artifacts.value_or(Artifacts{}));
  // blocked_by is never carried; an absent list stores an empty one.
  next.blocked_by = normalize_string_list(request.blocked_by.value_or(std::vector<std::string>{}));
  // clear_task beats a supplied task. With neither, the task is carried only when reusing;
  // otherwise it stays as a fresh StoredExecutionState has it.
  if (request.clear_task.value_or(false)) {
    next.task = std::nullopt;
  } else if (request.task) {
    next.task = request.task;
  } else if (reuse) {
    next.task = previous.task;
  }
  if (request.source_command) {
    next.source_command = request.source_command;
  } else if (reuse) {
    next.source_command = previous.source_command;
  }
  // These three always come from the request and are never carried from previous.
  next.lifecycle = request.lifecycle;
  next.reason = request.reason;
  next.next_command = request.next_command;
  next.updated_at = std::string(now);
  return next;
}

// Neither last_event_id nor the target id goes into the event; the event id is known only after
// insert_event.
RuntimeEvent state_event(const StoredExecutionState& state, std::string event_type,
                         std::string actor, std::string_view now) {
  RuntimeEvent event;
  event.revision = state.revision;
  event.operation_id = state.operation_id;
  event.event_type = std::move(event_type);
  event.lifecycle = state.lifecycle;
  event.task = state.task;
  event.source_command = state.source_command;
  event.reason = state.reason;
  event.next_command = state.next_command;
  event.blocked_by = state.blocked_by;
  event.artifacts = state.artifacts;
  event.actor = std::move(actor);
  event.recorded_at = std::string(now);
  return event;
}

Result<RuntimeSnapshot> open_target(const OpenTargetRequest& request) {
  QUOR_TRY(auto opened, open_root(request.target_root));
  auto& [root, conn] = opened;
  // Unlike a transition, registration here passes the request's label, project type and profile
  // name.
  QUOR_CHECK(ensure_initialized(conn, root, request.root_label, request.project_type,
                                request.profile_name));
  const std::string root_text = lossy_path_text(root);
  // Outputs and snapshot are addressed by the root's text, not through `conn`.
  QUOR_CHECK(materialize_outputs_for_target(root_text, default_materialized_outputs()));
  // `conn` stays open, idle, until the snapshot has returned.
  return get_runtime_snapshot(root_text);
}

Result<RuntimeSnapshot> transition_execution_state(const TransitionExecutionStateRequest& request) {
  QUOR_TRY(auto opened, open_root(request.target_root));
  auto& [root, conn] = opened;
  // No label, type or profile: only the target id is needed.
  QUOR_TRY(int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  // Read before the transaction, so by the time the lock is held it may be stale; the revision
  // check below catches that.
  QUOR_TRY(StoredExecutionState previous, load_state_row(conn, target_id));
  // One time for every row of this transition; taken before the write lock.
  const std::string now = timestamp_now();
  run_write_lock_hook();

  {
    QUOR_TRY(auto tx, with_context("failed to start execution-state transaction",
                                   Transaction::begin_immediate(conn)));
    // Only on top of the revision read: an older copy restored meanwhile is not built on.
    QUOR_CHECK(check_revision_kept(tx, target_id, previous.revision, root));
    QUOR_TRY(StoredExecutionState next, next_execution_state(previous, request, now));
    RuntimeEvent event =
        state_event(next, request.event_type, request.actor.value_or(kDefaultActor), now);
    // The event goes in first because its id is stored as the state's last_event_id before the
    // upsert.
    QUOR_TRY(int64_t event_id, insert_event(tx, target_id, event));
    next.last_event_id = event_id;

    QUOR_CHECK(upsert_state(tx, next));
    // A decision from the request is normalised with the same `now`; otherwise one is derived from
    // the new state.
    RuntimeDecision decision = request.decision ? normalize_runtime_decision(*request.decision, now)
                                                : decision_from_state(next, now);
    QUOR_CHECK(insert_decision(tx, target_id, next.revision, decision));

    // An absent list invalidates every output; a present but empty one invalidates none, and
    // compatibility_dirty is then 0.
    const std::vector<std::string>& invalidate =
        request.invalidate_outputs ? *request.invalidate_outputs : all_output_names();
    QUOR_CHECK(mark_outputs_stale(tx, target_id, root, invalidate, now));

    // The digest covers the state as stored, including last_event_id.
    QUOR_TRY(std::string digest, state_digest(next));
    // Only the request's own source command triggers; a carried one does not.
    const std::optional<std::string>& trigger =
        request.trigger_command ? request.trigger_command : request.source_command;
    QUOR_CHECK(
        tx.execute(kInsertStateRevision, {target_id, next.revision, request.event_type, trigger,
                                          digest, int64_t{invalidate.empty() ? 0 : 1}, now}));
    QUOR_CHECK(tx.commit());
  }

  const std::string root_text = lossy_path_text(root);
  const std::vector<std::string>& materialize =
      request.materialize_outputs ? *request.materialize_outputs : default_materialized_outputs();
  if (!materialize.empty()) {
    QUOR_CHECK(materialize_outputs_for_target(root_text, materialize));
  }
  // Read after the commit, so the snapshot shows the new state even when materialisation changed
  // outputs.
  return get_runtime_snapshot(root_text);
}

}  // namespace quor::db
