// Records the daemon answers with; written only, never read from JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/decision.h"
#include "models/json_record.h"
#include "models/lifecycle.h"

namespace quor {

// One entry of a target's event log (a row of execution_events).
struct RuntimeEvent {
  std::optional<int64_t> event_id;  // assigned by the table; always set when loaded
  // Revision this event was recorded at; ExecutionEventList keeps its events in ascending order of
  // it.
  int64_t revision = 0;
  std::optional<std::string> operation_id;
  std::string event_type;
  RuntimeLifecycle lifecycle;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  std::optional<std::string> reason;
  std::optional<std::string> next_command;
  std::vector<std::string> blocked_by;
  Artifacts artifacts;
  std::string actor;
  std::string recorded_at;

  // The defaulted comparison checks every member, event_id and recorded_at included, so events
  // with different row ids are never equal.
  bool operator==(const RuntimeEvent&) const = default;
};

// Readiness of a target as label, tone and detail; RuntimeDecision carries the same three texts in
// its readiness_label, readiness_tone and readiness_detail members.
struct RuntimeReadiness {
  std::string label;
  std::string tone;
  std::string detail;
  std::optional<std::string> next_command;

  bool operator==(const RuntimeReadiness&) const = default;
};

// One derived_outputs row.
struct DerivedOutputStatus {
  // The sort key of RuntimeSnapshot::derived_freshness.
  std::string output_name;
  std::string path;
  std::string freshness;  // "fresh", "stale" or "error"
  std::optional<int64_t> source_revision;
  std::optional<std::string> generated_at;
  std::optional<std::string> invalidated_at;
  std::optional<std::string> last_error;

  bool operator==(const DerivedOutputStatus&) const = default;
};

// Current state of one target: the same lifecycle, command, reason and artifact fields an event
// carries, plus the latest event, readiness, the decision and derived-output freshness. Unlike the
// records above, it defines no operator==.
struct RuntimeSnapshot {
  std::string target_root;
  // Revision of the state shown; 0 by default.
  int64_t revision = 0;
  std::optional<std::string> operation_id;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  RuntimeLifecycle lifecycle;
  std::optional<std::string> reason;
  std::optional<std::string> next_command;
  std::vector<std::string> blocked_by;
  Artifacts artifacts;
  std::optional<std::string> last_updated_at;
  std::optional<RuntimeEvent> last_event;  // none for a seeded target
  RuntimeReadiness readiness;
  RuntimeDecision decision;
  std::vector<DerivedOutputStatus> derived_freshness;  // ascending output name
};

// Answer listing a target's events together with the newest revision.
struct ExecutionEventList {
  std::string target_root;
  // Stands apart from events, so when events is empty it is the only revision in the answer.
  int64_t latest_revision = 0;
  std::vector<RuntimeEvent> events;  // ascending revision
};

// The /health answer, written directly.
struct HealthResponse {
  // Defaults to true, so a default-constructed answer reports ok.
  bool ok = true;
  // Process id as an unsigned 32-bit value, the same type as RuntimeDaemonMetadata::pid.
  uint32_t pid = 0;
};

// Written directly (declaration order), unlike the others.
struct RepoPackSelectionStatus {
  // Because this record is written in declaration order, reordering these members reorders its
  // JSON keys.
  std::string target_root;
  std::optional<std::string> selected_pack_id;
  std::optional<std::string> selected_pack_source;
  std::optional<std::string> updated_at;
};

}  // namespace quor

// Each specialization binds members to their camelCase JSON keys through json::field. kName is the
// record's name, and kFields holds one entry per member.
template <>
struct quor::json::Record<quor::RuntimeEvent> {
  using R = quor::RuntimeEvent;
  static constexpr std::string_view kName = "RuntimeEvent";
  // All 13 RuntimeEvent members are listed, in declaration order.
  static constexpr std::array kFields{
      json::field<&R::event_id>("eventId"),
      json::field<&R::revision>("revision"),
      json::field<&R::operation_id>("operationId"),
      json::field<&R::event_type>("eventType"),
      json::field<&R::lifecycle>("lifecycle"),
      json::field<&R::task>("task"),
      json::field<&R::source_command>("sourceCommand"),
      json::field<&R::reason>("reason"),
      json::field<&R::next_command>("nextCommand"),
      json::field<&R::blocked_by>("blockedBy"),
      json::field<&R::artifacts>("artifacts"),
      json::field<&R::actor>("actor"),
      json::field<&R::recorded_at>("recordedAt"),
  };
};

template <>
struct quor::json::Record<quor::RuntimeReadiness> {
  using R = quor::RuntimeReadiness;
  static constexpr std::string_view kName = "RuntimeReadiness";
  static constexpr std::array kFields{
      json::field<&R::label>("label"),
      json::field<&R::tone>("tone"),
      json::field<&R::detail>("detail"),
      json::field<&R::next_command>("nextCommand"),
  };
};

template <>
struct quor::json::Record<quor::DerivedOutputStatus> {
  using R = quor::DerivedOutputStatus;
  static constexpr std::string_view kName = "DerivedOutputStatus";
  static constexpr std::array kFields{
      json::field<&R::output_name>("outputName"),
      json::field<&R::path>("path"),
      json::field<&R::freshness>("freshness"),
      json::field<&R::source_revision>("sourceRevision"),
      json::field<&R::generated_at>("generatedAt"),
      json::field<&R::invalidated_at>("invalidatedAt"),
      json::field<&R::last_error>("lastError"),
  };
};

template <>
struct quor::json::Record<quor::RuntimeSnapshot> {
  using R = quor::RuntimeSnapshot;
  static constexpr std::string_view kName = "RuntimeSnapshot";
  // Fifteen entries, one per member; lastEvent, readiness and decision are nested records with
  // their own specializations.
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::revision>("revision"),
      json::field<&R::operation_id>("operationId"),
      json::field<&R::task>("task"),
      json::field<&R::source_command>("sourceCommand"),
      json::field<&R::lifecycle>("lifecycle"),
      json::field<&R::reason>("reason"),
      json::field<&R::next_command>("nextCommand"),
      json::field<&R::blocked_by>("blockedBy"),
      json::field<&R::artifacts>("artifacts"),
      json::field<&R::last_updated_at>("lastUpdatedAt"),
      json::field<&R::last_event>("lastEvent"),
      json::field<&R::readiness>("readiness"),
      json::field<&R::decision>("decision"),
      json::field<&R::derived_freshness>("derivedFreshness"),
  };
};

template <>
struct quor::json::Record<quor::ExecutionEventList> {
  using R = quor::ExecutionEventList;
  static constexpr std::string_view kName = "ExecutionEventList";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::latest_revision>("latestRevision"),
      json::field<&R::events>("events"),
  };
};

template <>
struct quor::json::Record<quor::RepoPackSelectionStatus> {
  using R = quor::RepoPackSelectionStatus;
  static constexpr std::string_view kName = "RepoPackSelectionStatus";
  // Key order matches member order, which is the order this record is written in.
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::selected_pack_id>("selectedPackId"),
      json::field<&R::selected_pack_source>("selectedPackSource"),
      json::field<&R::updated_at>("updatedAt"),
  };
};

// Written without the R alias; both members are listed, so the answer always carries ok and pid.
template <>
struct quor::json::Record<quor::HealthResponse> {
  static constexpr std::string_view kName = "HealthResponse";
  static constexpr std::array kFields{json::field<&quor::HealthResponse::ok>("ok"),
                                      json::field<&quor::HealthResponse::pid>("pid")};
};
