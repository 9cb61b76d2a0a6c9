// File forms of the older state files in <root>/.agent/state. The state record and the
// event line are read by the legacy import and written by the materialiser; the plan,
// lifecycle and workflow records are reading views of a few members only.
// Lifecycle members stay plain text here; readers interpret them with from_any.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_record.h"

namespace quor {

// One line of execution-events.ndjson, and the state file's "lastEvent".
struct LegacyExecutionStateEvent {
  // Written as a JSON integer; the default is 0.
  int64_t revision = 0;
  std::optional<std::string> operation_id;
  std::string type;  // read from "type" or "eventType", always written as "type"
  std::string lifecycle;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  std::optional<std::string> reason;
  std::optional<std::string> next_command;
  // A plain vector, not optional, so the sorted writer always writes a list, and an empty one as
  // [].
  std::vector<std::string> blocked_by;
  // The map keeps artifact kinds in ascending byte order, so they come out sorted with no extra
  // step.
  Artifacts artifacts;
  std::string recorded_at;
};

// The whole of execution-state.json.
struct LegacyExecutionStateRecord {
  std::string artifact_type;
  int64_t version = 0;
  int64_t revision = 0;
  std::optional<std::string> operation_id;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  std::string lifecycle;
  std::optional<std::string> reason;
  std::optional<std::string> next_command;
  // Optional, unlike the event's blockedBy: an unset list is written as null by the sorted writer,
  // and an empty one as [].
  std::optional<std::vector<std::string>> blocked_by;
  std::optional<std::string> last_updated_at;
  std::optional<Artifacts> artifacts;
  // A whole nested event record. write_sorted_codec recurses into it, so its members are also
  // written in sorted key order.
  std::optional<LegacyExecutionStateEvent> last_event;
};

inline constexpr std::string_view kLegacyExecutionStateArtifactType =
    "quor-control/execution-state";
inline constexpr int64_t kLegacyExecutionStateVersion = 1;

// The nested record behind the plan's lastError member; each of its members may be absent.
struct LegacyExecutionPlanError {
  std::optional<std::string> reason;
  std::optional<std::string> fix_command;
};

// Reading view of execution-plan.json.
struct LegacyExecutionPlanRecord {
  std::optional<std::string> task;
  std::optional<std::string> state;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> next_commands;
  std::optional<LegacyExecutionPlanError> last_error;
  std::optional<std::string> updated_at;
};

// Reading view of runtime-lifecycle.json.
struct LegacyRuntimeLifecycleRecord {
  std::optional<std::string> current_task;
  std::optional<std::string> current_stage;
  std::optional<std::string> next_suggested_command;
  std::optional<std::string> next_recommended_action;
  std::optional<std::string> timestamp;
};

// Reading view of workflow.json.
struct LegacyWorkflowRecord {
  std::optional<std::string> task;
  std::optional<std::string> status;
  std::optional<std::string> timestamp;
};

}  // namespace quor

// Maps each event member to its JSON key. The table order is the declaration order. write_sorted
// instead uses ascending key bytes: artifacts, blockedBy, lifecycle, nextCommand, operationId,
// reason, recordedAt, revision, sourceCommand, task, type.
template <>
struct quor::json::Record<quor::LegacyExecutionStateEvent> {
  using R = quor::LegacyExecutionStateEvent;
  static constexpr std::string_view kName = "LegacyExecutionStateEvent";
  static constexpr std::array kFields{
      json::field<&R::revision>("revision"),
      json::field<&R::operation_id>("operationId"),
      json::field<&R::type>("type", "eventType"),
      json::field<&R::lifecycle>("lifecycle"),
      json::field<&R::task>("task"),
      json::field<&R::source_command>("sourceCommand"),
      json::field<&R::reason>("reason"),
      json::field<&R::next_command>("nextCommand"),
      json::field<&R::blocked_by>("blockedBy"),
      json::field<&R::artifacts>("artifacts"),
      json::field<&R::recorded_at>("recordedAt"),
  };
};

// In sorted output artifactType precedes artifacts, because byte order puts 'T' (0x54) before 's'
// (0x73). The sorted form goes on blockedBy, lastEvent, lastUpdatedAt, lifecycle, nextCommand,
// operationId, reason, revision, sourceCommand, task, version.
template <>
struct quor::json::Record<quor::LegacyExecutionStateRecord> {
  using R = quor::LegacyExecutionStateRecord;
  static constexpr std::string_view kName = "LegacyExecutionStateRecord";
  static constexpr std::array kFields{
      json::field<&R::artifact_type>("artifactType"),
      json::field<&R::version>("version"),
      json::field<&R::revision>("revision"),
      json::field<&R::operation_id>("operationId"),
      json::field<&R::task>("task"),
      json::field<&R::source_command>("sourceCommand"),
      json::field<&R::lifecycle>("lifecycle"),
      json::field<&R::reason>("reason"),
      json::field<&R::next_command>("nextCommand"),
      json::field<&R::blocked_by>("blockedBy"),
      json::field<&R::last_updated_at>("lastUpdatedAt"),
      json::field<&R::artifacts>("artifacts"),
      json::field<&R::last_event>("lastEvent"),
  };
};

template <>
struct quor::json::Record<quor::LegacyExecutionPlanError> {
  using R = quor::LegacyExecutionPlanError;
  static constexpr std::string_view kName = "LegacyExecutionPlanError";
  static constexpr std::array kFields{
      json::field<&R::reason>("reason"),
      json::field<&R::fix_command>("fixCommand"),
  };
};

// Sorted key order for this record: lastError, nextCommands, state, summary, task, updatedAt.
template <>
struct quor::json::Record<quor::LegacyExecutionPlanRecord> {
  using R = quor::LegacyExecutionPlanRecord;
  static constexpr std::string_view kName = "LegacyExecutionPlanRecord";
  static constexpr std::array kFields{
      json::field<&R::task>("task"),
      json::field<&R::state>("state"),
      json::field<&R::summary>("summary"),
      json::field<&R::next_commands>("nextCommands"),
      json::field<&R::last_error>("lastError"),
      json::field<&R::updated_at>("updatedAt"),
  };
};

// Sorted output swaps two adjacent pairs: currentStage comes before currentTask, and
// nextRecommendedAction before nextSuggestedCommand; timestamp stays last.
template <>
struct quor::json::Record<quor::LegacyRuntimeLifecycleRecord> {
  using R = quor::LegacyRuntimeLifecycleRecord;
  static constexpr std::string_view kName = "LegacyRuntimeLifecycleRecord";
  static constexpr std::array kFields{
      json::field<&R::current_task>("currentTask"),
      json::field<&R::current_stage>("currentStage"),
      json::field<&R::next_suggested_command>("nextSuggestedCommand"),
      json::field<&R::next_recommended_action>("nextRecommendedAction"),
      json::field<&R::timestamp>("timestamp"),
  };
};

// The declaration order status, task, timestamp is already the ascending byte order, so both
// written forms match.
template <>
struct quor::json::Record<quor::LegacyWorkflowRecord> {
  using R = quor::LegacyWorkflowRecord;
  static constexpr std::string_view kName = "LegacyWorkflowRecord";
  static constexpr std::array kFields{
      json::field<&R::task>("task"),
      json::field<&R::status>("status"),
      json::field<&R::timestamp>("timestamp"),
  };
};
