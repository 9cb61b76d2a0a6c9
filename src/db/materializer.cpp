/*
 * Turns a target's stored state, decision and event log into the derived output files under its
 * state directory, and keeps each output's freshness row in step with what is on disk.
 * materialize_outputs_for_target reads those three once and renders each named output, through the
 * compatibility builders or the two legacy-format text builders below. It then hands the text to
 * write_output_file. Both file writers serialise writers of one path through PathLock, a
 * process-wide table of per-path mutexes.
 */
#include "db/materializer.h"

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/clock.h"
#include "db/decisions.h"
#include "db/documents.h"
#include "db/outputs.h"
#include "db/registration.h"
#include "db/state_rows.h"
#include "models/json_record.h"
#include "models/json_writer.h"
#include "models/legacy_records.h"
#include "store/repo_files.h"
#include "store/schema.h"

namespace quor::db {
namespace {

// Writers of one path take its lock, and only they: a table shared by hash would let a
// slow write (a busy database under the fresh mark) stall unrelated targets. An entry
// lives while someone holds or waits for it, so memory follows the writers in flight.
class PathLock {
 public:
  // The user count is raised under the table mutex, but the path mutex is taken only after that
  // mutex is released. A thread blocked on one path therefore never holds up lookups for other
  // paths. Counting the waiter before it blocks keeps the entry from being erased under it.
  explicit PathLock(const std::filesystem::path& path) : key_(lock_key(path)) {
    {
      std::lock_guard<std::mutex> guard(table_mutex());
      // unordered_map keeps references to its elements valid across rehashing, so this pointer
      // stays good while other paths are inserted or erased.
      entry_ = &table()[key_];
      ++entry_->users;
    }
    entry_->mutex.lock();
  }
  // Unlocks before dropping the count; the last user out removes the entry at zero, so a path with
  // no holder or waiter costs no memory.
  ~PathLock() {
    entry_->mutex.unlock();
    std::lock_guard<std::mutex> guard(table_mutex());
    if (--entry_->users == 0) table().erase(key_);
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  struct Entry {
    std::mutex mutex;
    size_t users = 0;
  };
  // From one working directory, 'state/./x.json' and 'state/x.json' map to one key. The key is
  // purely lexical, since absolute() and lexically_normal() do not follow links.
  static std::string lock_key(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    return key.lexically_normal().native();
  }
  static std::mutex& table_mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<std::string, Entry>& table() {
    static std::unordered_map<std::string, Entry> t;
    return t;
  }

  std::string key_;
  Entry* entry_;
};

// The lifecycle is written by its legacy name, and the event's actor is not carried into the line.
LegacyExecutionStateEvent event_line(const RuntimeEvent& event) {
  return LegacyExecutionStateEvent{
      .revision = event.revision,
      .operation_id = event.operation_id,
      .type = event.event_type,
      .lifecycle = std::string(event.lifecycle.legacy_name()),
      .task = event.task,
      .source_command = event.source_command,
      .reason = event.reason,
      .next_command = event.next_command,
      .blocked_by = event.blocked_by,
      .artifacts = event.artifacts,
      .recorded_at = event.recorded_at,
  };
}

// The state's updated_at becomes last_updated_at. last_event is filled only when the log holds at
// least one event, else it stays null.
std::string execution_state_text(const StoredExecutionState& state,
                                 const std::optional<RuntimeEvent>& latest_event) {
  LegacyExecutionStateRecord record{
      .artifact_type = std::string(kLegacyExecutionStateArtifactType),
      .version = kLegacyExecutionStateVersion,
      .revision = state.revision,
      .operation_id = state.operation_id,
      .task = state.task,
      .source_command = state.source_command,
      .lifecycle = std::string(state.lifecycle.legacy_name()),
      .reason = state.reason,
      .next_command = state.next_command,
      .blocked_by = state.blocked_by,
      .last_updated_at = state.updated_at,
      .artifacts = state.artifacts,
      .last_event = std::nullopt,
  };
  if (latest_event) record.last_event = event_line(*latest_event);
  std::string text = json::write_direct(record, /*pretty=*/true);
  text += '\n';
  return text;
}

// One compact record per event in the given order, each ending in '\n'. An empty log gives an
// empty text, so the file is still written, empty.
std::string execution_events_text(const std::vector<RuntimeEvent>& events) {
  std::string text;
  for (const RuntimeEvent& event : events) {
    text += json::write_direct(event_line(event));
    text += '\n';
  }
  return text;
}

struct FreshRow {
  int64_t source_revision = 0;
  std::string generated_at;
};

// The output's row when it is fresh, for putting it back after a failed write.
Result<std::optional<FreshRow>> load_fresh_row(Connection& conn, int64_t target_id,
                                               std::string_view name) {
  QUOR_TRY(Statement stmt,
           conn.prepare("SELECT source_revision, generated_at FROM derived_outputs WHERE "
                        "target_id = ?1 AND output_name = ?2 AND freshness = 'fresh'"));
  QUOR_CHECK(stmt.bind_all({target_id, std::string(name)}));
  QUOR_TRY(const bool has_row, stmt.step());
  // A stale or error row gives no value, as a missing one does. write_output_file then neither
  // marks stale nor restores anything.
  if (!has_row) return std::optional<FreshRow>();
  FreshRow row;
  QUOR_TRY(row.source_revision, stmt.get_int64(0));
  QUOR_TRY(row.generated_at, stmt.get_text(1));
  return std::optional<FreshRow>(std::move(row));
}

// The whole event log in revision order. A row that does not decode fails the
// read with the same invalid-query error that the event list gives.
Result<std::vector<RuntimeEvent>> load_events(Connection& conn, int64_t target_id) {
  const std::string sql = std::string("SELECT ") + kEventColumns +
                          " FROM execution_events WHERE target_id = ?1 ORDER BY revision ASC";
  QUOR_TRY(Statement stmt, conn.prepare(sql));
  QUOR_CHECK(stmt.bind_all({target_id}));
  std::vector<RuntimeEvent> events;
  for (;;) {
    QUOR_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    auto event = event_from_row(stmt);
    if (!event) return fail("Query is not read-only");
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

// The stale mark is committed before the file is touched, so that a crash, or a
// write that fails part-way, leaves "stale", never "fresh" over a torn file or one
// of another revision. Only a write that stopped before changing the file puts the
// fresh row back.
Status write_output_file(Connection& conn, int64_t target_id, const std::filesystem::path& root,
                         const std::string& name, const std::filesystem::path& file,
                         std::string_view text, int64_t revision,
                         std::optional<std::string_view> generated_at) {
  // Called once for the stale mark and once for the fresh mark. Without generated_at these are two
  // separate clock readings, and the second is taken after the write.
  const auto mark_time = [&] {
    return generated_at ? std::string(*generated_at) : timestamp_now();
  };
  // Held from before the fresh row is read until after the final mark, so two writers of one file
  // cannot interleave their row updates and file writes.
  PathLock guard(file);
  QUOR_TRY(const std::optional<FreshRow> fresh, load_fresh_row(conn, target_id, name));
  if (fresh)
    QUOR_CHECK(mark_outputs_stale(conn, target_id, root, std::span(&name, 1), mark_time()));
  bool file_changed = false;
  Status written = write_repo_file(file, text, &file_changed);
  if (!written) {
    // A changed file may hold part of the new text, so the row is restored only when
    // write_repo_file reports the file untouched. The restore's own status is discarded, and the
    // write's error is what returns.
    if (fresh && !file_changed) {
      (void)mark_output_fresh(conn, target_id, root, name, fresh->source_revision,
                              fresh->generated_at);
    }
    return written;
  }
  return mark_output_fresh(conn, target_id, root, name, revision, mark_time());
}

std::string document_text(const json::Value& value) {
  std::string text = json::write(value, /*pretty=*/true);
  text += '\n';
  return text;
}

Status write_json_file(const std::filesystem::path& path, std::string_view text) {
  PathLock guard(path);
  return write_repo_file(path, text);
}

Status write_json_file(const std::filesystem::path& path, const json::Value& value) {
  // The temporary text lives until the end of the full expression, which outlasts the call.
  return write_json_file(path, std::string_view(document_text(value)));
}

Status materialize_outputs_for_target(std::string_view target_root,
                                      std::span<const std::string> names) {
  QUOR_TRY(auto opened, open_root(target_root));
  auto& [root, conn] = opened;
  QUOR_TRY(const int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  QUOR_TRY(const StoredExecutionState state, load_state_row(conn, target_id));
  QUOR_TRY(std::optional<RuntimeDecision> stored,
           load_decision_row(conn, target_id, state.revision));
  // When no decision is stored for the state's revision, one is derived from the state, timed at
  // its updated_at or, if that is unset, at kEpochTimestamp.
  const RuntimeDecision decision =
      stored ? std::move(*stored)
             : decision_from_state(state, state.updated_at.value_or(std::string(kEpochTimestamp)));
  // Loaded once for all names, in revision order, so back() is the newest event.
  QUOR_TRY(const std::vector<RuntimeEvent> events, load_events(conn, target_id));
  std::optional<RuntimeEvent> latest;
  if (!events.empty()) latest = events.back();
  // One time for the whole call: it is passed to each compatibility builder and as generated_at,
  // so every file of one call carries the same time.
  const std::string now = timestamp_now();

  for (const std::string& name : names) {
    const std::filesystem::path file = output_path(root, name);
    std::string text;
    if (name == kWorkflowOutput) {
      text = document_text(compatibility_workflow(state, decision.current_step_id, now));
    } else if (name == kExecutionPlanOutput) {
      text = document_text(compatibility_execution_plan(state, decision, now));
    } else if (name == kDecisionLogicOutput) {
      text = document_text(compatibility_decision_logic(state.lifecycle, decision, now));
    } else if (name == kRuntimeLifecycleOutput) {
      text = document_text(compatibility_runtime_lifecycle(state, decision, latest, now));
    } else if (name == kRepoControlSnapshotOutput) {
      text = document_text(compatibility_repo_control_snapshot(state, decision, now));
    } else if (name == kExecutionStateOutput) {
      text = execution_state_text(state, latest);
    } else if (name == kExecutionEventsOutput) {
      text = execution_events_text(events);
    } else {
      // An unrecognised name gets an error row and the loop goes on; only a failed mark or write
      // stops it.
      QUOR_CHECK(mark_output_error(conn, target_id, root, name,
                                   "materialization is not implemented for " + name, now));
      continue;
    }
    // Every file is marked fresh at the revision of the state loaded above, not at any later one.
    QUOR_CHECK(write_output_file(conn, target_id, root, name, file, text, state.revision, now));
  }
  return {};
}

}  // namespace quor::db
