/*
 * Maps each output name to its file under <root>/.agent/state. It also keeps one derived_outputs
 * row per target and output name, moved between fresh, stale and error by three upserts. The fixed
 * name lists are built once, on first use. The marks run on whatever writer the caller passes and
 * recompute the stored path from the given root on each call.
 */
#include "db/outputs.h"

#include <algorithm>

#include "store/target_root.h"

namespace quor::db {
namespace {

struct OutputFile {
  std::string_view name;
  std::string_view file;
};

// Same order as all_output_names; output_path and is_known_output_name scan this table linearly.
constexpr OutputFile kOutputFiles[] = {
    {kExecutionStateOutput, "execution-state.json"},
    {kExecutionEventsOutput, "execution-events.ndjson"},
    {kRepoControlSnapshotOutput, "repo-control-snapshot.json"},
    {kRuntimeLifecycleOutput, "runtime-lifecycle.json"},
    {kWorkflowOutput, "workflow.json"},
    {kExecutionPlanOutput, "execution-plan.json"},
    {kDecisionLogicOutput, "decision-logic.json"},
};

// An update leaves source_revision and generated_at as they were, so a stale row keeps the last
// fresh revision; a first insert has both NULL. Any earlier error text is cleared.
constexpr const char* kMarkStale =
    "INSERT INTO derived_outputs (target_id, output_name, path, source_revision, freshness, "
    "generated_at, invalidated_at, last_error) VALUES (?1, ?2, ?3, NULL, 'stale', NULL, ?4, NULL) "
    "ON CONFLICT(target_id, output_name) DO UPDATE SET path = excluded.path, "
    "freshness = 'stale', invalidated_at = excluded.invalidated_at, last_error = NULL";

// Overwrites every field, so a fresh row never keeps an invalidation time or an error.
constexpr const char* kMarkFresh =
    "INSERT INTO derived_outputs (target_id, output_name, path, source_revision, freshness, "
    "generated_at, invalidated_at, last_error) VALUES (?1, ?2, ?3, ?4, 'fresh', ?5, NULL, NULL) "
    "ON CONFLICT(target_id, output_name) DO UPDATE SET path = excluded.path, "
    "source_revision = excluded.source_revision, freshness = 'fresh', "
    "generated_at = excluded.generated_at, invalidated_at = NULL, last_error = NULL";

// Like the stale mark, an update keeps the last fresh revision and time. ?4 is the time and ?5 the
// message, matching mark_output_error's bind order.
constexpr const char* kMarkError =
    "INSERT INTO derived_outputs (target_id, output_name, path, source_revision, freshness, "
    "generated_at, invalidated_at, last_error) VALUES (?1, ?2, ?3, NULL, 'error', NULL, ?4, ?5) "
    "ON CONFLICT(target_id, output_name) DO UPDATE SET path = excluded.path, "
    "freshness = 'error', invalidated_at = excluded.invalidated_at, "
    "last_error = excluded.last_error";

std::vector<std::string> names_of(std::initializer_list<std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace

const std::vector<std::string>& all_output_names() {
  // Function-local statics are built on the first call with thread-safe initialisation, and the
  // references returned stay valid for the life of the program.
  static const std::vector<std::string> names = names_of(
      {kExecutionStateOutput, kExecutionEventsOutput, kRepoControlSnapshotOutput,
       kRuntimeLifecycleOutput, kWorkflowOutput, kExecutionPlanOutput, kDecisionLogicOutput});
  return names;
}

const std::vector<std::string>& refresh_output_names() {
  static const std::vector<std::string> names =
      names_of({kExecutionStateOutput, kExecutionEventsOutput, kRuntimeLifecycleOutput,
                kWorkflowOutput, kExecutionPlanOutput, kDecisionLogicOutput});
  return names;
}

const std::vector<std::string>& default_materialized_outputs() {
  static const std::vector<std::string> names =
      names_of({kExecutionStateOutput, kExecutionEventsOutput});
  return names;
}

bool is_known_output_name(std::string_view name) {
  return std::ranges::any_of(kOutputFiles, [&](const OutputFile& f) { return f.name == name; });
}

std::filesystem::path output_path(const std::filesystem::path& root, std::string_view name) {
  std::string file;
  for (const OutputFile& f : kOutputFiles) {
    if (f.name == name) file = f.file;
  }
  // Names outside the table are taken as they stand. For example, 'notes' gives notes.json, while
  // 'execution-events' gives execution-events.ndjson from the table.
  if (file.empty()) file = std::string(name) + ".json";
  return root / ".agent" / "state" / file;
}

bool is_plain_output_name(std::string_view name) {
  // '...' and 'a.b' pass, but 'a/b', '.' and '' do not. '/' is the only separator tested.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Status mark_outputs_stale(EventWriter& writer, int64_t target_id, const std::filesystem::path& root,
                          std::span<const std::string> names, std::string_view now) {
  for (const std::string& name : names) {
    const std::string path = lossy_path_text(output_path(root, name));
    // Each name gets its own statement, and a failure returns before the remaining names.
    QUOR_CHECK(writer.execute(kMarkStale, {target_id, name, path, now}));
  }
  return {};
}

Status mark_all_outputs_stale(EventWriter& writer, int64_t target_id,
                              const std::filesystem::path& root, std::string_view now) {
  return mark_outputs_stale(writer, target_id, root, all_output_names(), now);
}

Status mark_output_fresh(EventWriter& writer, int64_t target_id, const std::filesystem::path& root,
                         std::string_view name, int64_t source_revision, std::string_view now) {
  const std::string path = lossy_path_text(output_path(root, name));
  QUOR_CHECK(writer.execute(kMarkFresh, {target_id, name, path, source_revision, now}));
  return {};
}

Status mark_output_error(EventWriter& writer, int64_t target_id, const std::filesystem::path& root,
                         std::string_view name, std::string_view message, std::string_view now) {
  const std::string path = lossy_path_text(output_path(root, name));
  QUOR_CHECK(writer.execute(kMarkError, {target_id, name, path, now, message}));
  return {};
}

}  // namespace quor::db
