// Derived-output names, their files under <root>/.agent/state, and the freshness rows.
// The marks run on the writer they are given: inside a transaction they roll back with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "store/sqlite.h"

namespace quor::db {

inline constexpr std::string_view kExecutionStateOutput = "execution-state";
inline constexpr std::string_view kExecutionEventsOutput = "execution-events";
inline constexpr std::string_view kRepoControlSnapshotOutput = "repo-control-snapshot";
inline constexpr std::string_view kRuntimeLifecycleOutput = "runtime-lifecycle";
inline constexpr std::string_view kWorkflowOutput = "workflow";
inline constexpr std::string_view kExecutionPlanOutput = "execution-plan";
inline constexpr std::string_view kDecisionLogicOutput = "decision-logic";

// The seven names in their fixed order.
const std::vector<std::string>& all_output_names();
// All but "repo-control-snapshot": what a refresh writes.
const std::vector<std::string>& refresh_output_names();
// "execution-state", "execution-events": written after an open and, by default, a transition.
const std::vector<std::string>& default_materialized_outputs();

// True for the seven names above.
bool is_known_output_name(std::string_view name);

// <root>/.agent/state/<file>: the known file name, else "<name>.json". Any name is accepted.
std::filesystem::path output_path(const std::filesystem::path& root, std::string_view name);

// Not empty, not "." or "..", no "/": the only names a client may have written as files.
bool is_plain_output_name(std::string_view name);

// One stale mark per name, in order; the first SQLite error ends the walk unchanged.
Status mark_outputs_stale(EventWriter& writer, int64_t target_id, const std::filesystem::path& root,
                          std::span<const std::string> names, std::string_view now);
Status mark_all_outputs_stale(EventWriter& writer, int64_t target_id,
                              const std::filesystem::path& root, std::string_view now);

// Fresh at `source_revision`, generated at `now`; clears the invalidation time and the error.
Status mark_output_fresh(EventWriter& writer, int64_t target_id, const std::filesystem::path& root,
                         std::string_view name, int64_t source_revision, std::string_view now);
// Failed generation: keeps the last good revision and time, records `message` at `now`.
Status mark_output_error(EventWriter& writer, int64_t target_id, const std::filesystem::path& root,
                         std::string_view name, std::string_view message, std::string_view now);

}  // namespace quor::db
