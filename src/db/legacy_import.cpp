/*
 * Imports a target's execution state from the files under .agent/state into the store.
 * read_legacy_import prefers execution-state.json together with its event log. Without that file,
 * it rebuilds a revision-0 state from whichever of execution-plan.json, runtime-lifecycle.json and
 * workflow.json exist. store_legacy_import then writes the events, the state row, a decision and a
 * state_revisions row through the given transaction, and marks every output stale.
 * import_legacy_execution_state chains the two and reports whether anything was imported.
 */
#include "db/legacy_import.h"

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "db/clock.h"
#include "db/decisions.h"
#include "db/outputs.h"
#include "db/state_values.h"
#include "models/json_record.h"
#include "models/text.h"
#include "store/repo_files.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// Actor on every imported event. The same word is also the type of a synthesized single event.
constexpr std::string_view kLegacyActor = "legacy-import";
constexpr std::string_view kLegacyImportEvent = "legacy-import";

// Revision row for a state-file import: it keeps the file's revision, fixes the change kind and
// sets compatibility_dirty to 1.
constexpr const char* kStateFileRevision =
    "INSERT INTO state_revisions (target_id, revision, change_kind, trigger_command, "
    "state_digest, compatibility_dirty, recorded_at) "
    "VALUES (?1, ?2, 'legacy_import', ?3, ?4, 1, ?5)";
// The same row for a rebuilt import, with the revision fixed at 0 to match the rebuilt state.
constexpr const char* kDerivedRevision =
    "INSERT INTO state_revisions (target_id, revision, change_kind, trigger_command, "
    "state_digest, compatibility_dirty, recorded_at) "
    "VALUES (?1, 0, 'legacy_import', ?2, ?3, 1, ?4)";

// Existing object, links followed; a dangling link or an unreadable parent is absent.
bool is_present(const std::filesystem::path& p) {
  // The error_code overload is used, so a failure such as a permission error gives false instead
  // of throwing.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The whole file as UTF-8 text; the operating system's message on failure.
Result<std::string> read_text_file(const std::filesystem::path& p) {
  // Read errors pass through unchanged, and content that is not UTF-8 is refused with a fixed
  // message.
  QUOR_TRY(std::string text, read_repo_file(p));
  if (!is_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// A present file read as one record; reading and JSON errors as they are.
template <class R>
Result<std::optional<R>> read_optional_record(const std::filesystem::path& p) {
  // An absent file is not an error. The caller treats it as a missing source.
  if (!is_present(p)) return std::optional<R>{};
  QUOR_TRY(std::string text, read_text_file(p));
  auto record = json::read_stored<R>(text);
  if (!record) return fail(record.error().to_string());
  return std::optional<R>(std::move(*record));
}

// Returns a copy of the first engaged candidate in list order, or nullopt if none is engaged. For
// example, with no task in the plan but one in the lifecycle file, the lifecycle file's task is
// taken.
template <class T>
std::optional<T> first_of(std::initializer_list<const std::optional<T>*> candidates) {
  for (const auto* c : candidates) {
    if (*c) return **c;
  }
  return std::nullopt;
}

// Converts one log record into an event. An unrecognised lifecycle word fails the record, and the
// blocker list and artifacts are normalized.
Result<RuntimeEvent> event_of_line(LegacyExecutionStateEvent record) {
  const auto lifecycle = RuntimeLifecycle::from_any(record.lifecycle);
  if (!lifecycle) return fail("unsupported legacy lifecycle " + record.lifecycle);
  RuntimeEvent event;
  event.revision = record.revision;
  event.event_type = std::move(record.type);
  event.operation_id = std::move(record.operation_id);
  event.task = std::move(record.task);
  event.source_command = std::move(record.source_command);
  event.reason = std::move(record.reason);
  event.next_command = std::move(record.next_command);
  event.lifecycle = *lifecycle;
  event.blocked_by = normalize_string_list(record.blocked_by);
  event.artifacts = normalize_artifacts(record.artifacts);
  event.actor = kLegacyActor;
  event.recorded_at = std::move(record.recorded_at);
  return event;
}

Result<std::optional<LegacyImport>> read_state_file_import(const std::filesystem::path& dir,
                                                           int64_t target_id) {
  const std::filesystem::path state_file = dir / "execution-state.json";
  // Read and parse errors are prefixed with the state file's path.
  auto record = with_context("failed to read " + lossy_path_text(state_file),
                             [&]() -> Result<LegacyExecutionStateRecord> {
                               QUOR_TRY(std::string text, read_text_file(state_file));
                               auto r = json::read_stored<LegacyExecutionStateRecord>(text);
                               if (!r) return fail(r.error().to_string());
                               return std::move(*r);
                             }());
  if (!record) return std::unexpected(std::move(record).error());
  // A state file of another artifact type or version yields no import rather than an error, and
  // the derived files are not consulted either.
  if (record->artifact_type != kLegacyExecutionStateArtifactType ||
      record->version != kLegacyExecutionStateVersion) {
    return std::optional<LegacyImport>{};
  }
  // Any error in the event log aborts the import.
  QUOR_TRY(std::vector<RuntimeEvent> file_events,
           read_legacy_events(dir / "execution-events.ndjson"));

  LegacyImport import;
  import.from_state_file = true;
  import.now = timestamp_now();
  StoredExecutionState& state = import.state;
  state.target_id = target_id;
  state.revision = record->revision;
  state.operation_id = record->operation_id;
  state.task = record->task;
  state.source_command = record->source_command;
  // An unrecognised lifecycle word in the state file falls back to idle, whereas the same word in
  // a log line fails the read.
  state.lifecycle = RuntimeLifecycle::from_any(record->lifecycle).value_or(RuntimeLifecycle::kIdle);
  state.reason = record->reason;
  state.next_command = record->next_command;
  state.blocked_by = normalize_string_list(record->blocked_by.value_or(std::vector<std::string>{}));
  state.artifacts = normalize_artifacts(record->artifacts.value_or(Artifacts{}));
  state.updated_at = record->last_updated_at;

  // The log is used when it has events, or when the state's revision is below 1, in which case the
  // event list may be empty. Otherwise one event is synthesized from the state. The minimum-value
  // check below keeps revision - 1 from overflowing.
  if (!file_events.empty() || state.revision < 1) {
    // The daemon writes the state file before the log: cut between the two, the log ends
    // one revision short, and the state file's last event is the one it lacks.
    if (!file_events.empty() && state.revision > std::numeric_limits<int64_t>::min() &&
        file_events.back().revision == state.revision - 1 && record->last_event &&
        record->last_event->revision == state.revision) {
      // Example: state revision 7, log ending at 6, and last_event at 7, so the last event is
      // appended. If that conversion fails, the log is kept as read.
      if (auto last = event_of_line(std::move(*record->last_event))) {
        file_events.push_back(std::move(*last));
      }
    }
    import.events = std::move(file_events);
  } else {
    // The synthesized event mirrors the state at its revision. Its time is the state's last
    // update, or else the import time.
    RuntimeEvent event;
    event.revision = state.revision;
    event.event_type = kLegacyImportEvent;
    event.operation_id = state.operation_id;
    event.task = state.task;
    event.source_command = state.source_command;
    event.reason = state.reason;
    event.next_command = state.next_command;
    event.lifecycle = state.lifecycle;
    event.blocked_by = state.blocked_by;
    event.artifacts = state.artifacts;
    event.actor = kLegacyActor;
    event.recorded_at = state.updated_at.value_or(import.now);
    import.events.push_back(std::move(event));
  }
  return std::optional<LegacyImport>(std::move(import));
}

Result<std::optional<LegacyImport>> read_derived_import(const std::filesystem::path& dir,
                                                        int64_t target_id) {
  // Each of the three files is optional, but a present file that cannot be read or parsed fails
  // the import.
  QUOR_TRY(auto plan, read_optional_record<LegacyExecutionPlanRecord>(dir / "execution-plan.json"));
  QUOR_TRY(auto stage,
           read_optional_record<LegacyRuntimeLifecycleRecord>(dir / "runtime-lifecycle.json"));
  QUOR_TRY(auto workflow, read_optional_record<LegacyWorkflowRecord>(dir / "workflow.json"));
  // No file present means there is nothing to import.
  if (!plan && !stage && !workflow) return std::optional<LegacyImport>{};

  // Missing records become defaults, so first_of can read their fields the same way.
  const LegacyExecutionPlanRecord p = plan.value_or(LegacyExecutionPlanRecord{});
  const LegacyRuntimeLifecycleRecord l = stage.value_or(LegacyRuntimeLifecycleRecord{});
  const LegacyWorkflowRecord w = workflow.value_or(LegacyWorkflowRecord{});
  const LegacyExecutionPlanError e = p.last_error.value_or(LegacyExecutionPlanError{});
  std::optional<std::string> first_next;
  // Only the first of the plan's next commands is considered.
  if (p.next_commands && !p.next_commands->empty()) first_next = p.next_commands->front();

  LegacyImport import;
  import.now = timestamp_now();
  StoredExecutionState& state = import.state;
  state.target_id = target_id;
  state.revision = 0;
  state.task = first_of<std::string>({&p.task, &l.current_task, &w.task});
  // Reason priority: the plan's error reason, then the lifecycle's recommended action, then the
  // plan summary.
  state.reason = first_of<std::string>({&e.reason, &l.next_recommended_action, &p.summary});
  state.next_command =
      first_of<std::string>({&e.fix_command, &first_next, &l.next_suggested_command});
  state.updated_at = first_of<std::string>({&p.updated_at, &l.timestamp, &w.timestamp});
  state.lifecycle = legacy_lifecycle_from_records(plan, stage, workflow);
  if ((state.lifecycle == RuntimeLifecycle::kBlocked ||
       state.lifecycle == RuntimeLifecycle::kFailed) &&
      state.reason) {
    // For blocked or failed with a reason, that reason becomes the only blocker.
    state.blocked_by = normalize_string_list({*state.reason});
  }
  return std::optional<LegacyImport>(std::move(import));
}

}  // namespace

// A missing file gives an empty list. The first malformed or unsupported line fails the whole
// read.
Result<std::vector<RuntimeEvent>> read_legacy_events(const std::filesystem::path& path) {
  std::vector<RuntimeEvent> events;
  if (!is_present(path)) return events;
  QUOR_TRY(std::string text, read_text_file(path));

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Splits on LF and strips one CR before each LF, so CRLF files parse.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);  // a last line without line feed keeps a trailing CR
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }

  for (std::string_view line : lines) {
    // Blank lines, including a trailing empty one, are skipped.
    if (is_blank(line)) continue;
    auto record = json::read_stored<LegacyExecutionStateEvent>(line);
    if (!record) return fail(record.error().to_string());
    QUOR_TRY(RuntimeEvent event, event_of_line(std::move(*record)));
    events.push_back(std::move(event));
  }
  return events;
}

// Tests the words in a fixed precedence. Example: plan state "executing" with stage "prepared"
// gives packet-created, because stage "prepared" is tested before plan state "executing".
RuntimeLifecycle legacy_lifecycle_from_records(
    const std::optional<LegacyExecutionPlanRecord>& plan,
    const std::optional<LegacyRuntimeLifecycleRecord>& lifecycle,
    const std::optional<LegacyWorkflowRecord>& workflow) {
  const std::optional<std::string> none;
  const std::optional<std::string>& state = plan ? plan->state : none;
  const std::optional<std::string>& stage = lifecycle ? lifecycle->current_stage : none;
  const std::optional<std::string>& status = workflow ? workflow->status : none;
  auto is = [](const std::optional<std::string>& v, std::initializer_list<std::string_view> words) {
    if (!v) return false;
    for (std::string_view w : words) {
      if (*v == w) return true;
    }
    return false;
  };
  using L = RuntimeLifecycle;
  if (is(state, {"blocked"})) return L::kBlocked;
  if (is(stage, {"blocked"})) return L::kBlocked;
  if (is(state, {"failed"})) return L::kFailed;
  if (is(state, {"completed"})) return L::kCompleted;
  if (is(stage, {"handed-off", "checkpointed"})) return L::kCompleted;
  // A failed workflow status maps to blocked, not failed.
  if (is(status, {"failed"})) return L::kBlocked;
  if (is(stage, {"packetized"})) return L::kQueued;
  if (is(stage, {"prepared"})) return L::kPacketCreated;
  if (is(state, {"ready", "planning"})) return L::kPacketCreated;
  if (is(state, {"retrying", "executing", "validating"})) return L::kRunning;
  if (is(status, {"running"})) return L::kRunning;
  if (is(stage, {"validating"})) return L::kRunning;
  // No recognised word in any record gives idle.
  return L::kIdle;
}

Result<std::optional<LegacyImport>> read_legacy_import(const std::filesystem::path& root,
                                                       int64_t target_id) {
  // The state file wins whenever it is present, even if it is then skipped for its type or
  // version.
  const std::filesystem::path dir = root / ".agent" / "state";
  if (is_present(dir / "execution-state.json")) return read_state_file_import(dir, target_id);
  return read_derived_import(dir, target_id);
}

Status store_legacy_import(Transaction& tx, const std::filesystem::path& root,
                           LegacyImport import) {
  StoredExecutionState& state = import.state;
  const int64_t target_id = state.target_id;
  // Events are inserted in list order, so last_event_id ends as the id of the last one. With no
  // events it stays as it was.
  for (const RuntimeEvent& event : import.events) {
    QUOR_TRY(const int64_t event_id, insert_event(tx, target_id, event));
    state.last_event_id = event_id;
  }
  // One time serves for the row, the decision, the revision row and the stale marks: the files'
  // time, or else the import time.
  const std::string t = state.updated_at.value_or(import.now);

  // The row gets the import time when the files gave none; the digest still hashes null.
  StoredExecutionState row = state;
  row.updated_at = t;
  QUOR_CHECK(upsert_state(tx, row));
  // The decision is computed from the state at this time and stored under the state's revision.
  QUOR_CHECK(insert_decision(tx, target_id, state.revision, decision_from_state(state, t)));
  QUOR_TRY(const std::string digest, state_digest(state));
  // State-file imports keep the file's revision. Rebuilt imports use the statement fixed at
  // revision 0.
  if (import.from_state_file) {
    QUOR_CHECK(tx.execute(kStateFileRevision,
                          {target_id, state.revision, state.source_command, digest, t}));
  } else {
    QUOR_CHECK(tx.execute(kDerivedRevision, {target_id, state.source_command, digest, t}));
  }
  // Outputs are marked stale at the same time t, and that call's status is the import's result.
  return mark_all_outputs_stale(tx, target_id, root, t);
}

Result<bool> import_legacy_execution_state(Transaction& tx, const std::filesystem::path& root,
                                           int64_t target_id) {
  QUOR_TRY(std::optional<LegacyImport> import, read_legacy_import(root, target_id));
  // False when neither source exists or when the state file is skipped. True only after the store
  // succeeds.
  if (!import) return false;
  QUOR_CHECK(store_legacy_import(tx, root, std::move(*import)));
  return true;
}

}  // namespace quor::db
