// Inputs of the state, output and pack routes; read only, never written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/decision.h"
#include "models/json_record.h"
#include "models/json_value.h"
#include "models/lifecycle.h"

namespace quor {

// Body of the open-target call. Only target_root is a plain string; the other members are
// std::optional.
struct OpenTargetRequest {
  std::string target_root;
  std::optional<std::string> root_label;
  std::optional<std::string> project_type;
  std::optional<std::string> profile_name;
};

// Body of a lifecycle transition. target_root, event_type and lifecycle are plain members, and the
// remaining fourteen are std::optional.
struct TransitionExecutionStateRequest {
  std::string target_root;
  std::optional<std::string> actor;
  std::optional<std::string> trigger_command;
  std::string event_type;
  RuntimeLifecycle lifecycle;
  std::optional<std::string> task;
  std::optional<std::string> source_command;
  std::optional<std::string> reason;
  std::optional<std::string> next_command;
  std::optional<std::vector<std::string>> blocked_by;
  std::optional<Artifacts> artifacts;
  std::optional<std::string> operation_id;
  std::optional<bool> reuse_operation;
  std::optional<bool> clear_task;
  std::optional<RuntimeDecision> decision;
  std::optional<std::vector<std::string>> invalidate_outputs;
  std::optional<std::vector<std::string>> materialize_outputs;
};

// Asks for the named outputs of one target to be written.
struct MaterializeDerivedOutputsRequest {
  std::string target_root;
  std::vector<std::string> outputs;  // in writing order; repeats kept
};

struct RefreshDerivedOutputsRequest {
  std::string target_root;
};

// Body that stores one output under output_name. It carries an optional source_revision beside the
// payload.
struct PersistDerivedOutputRequest {
  std::string target_root;
  std::string output_name;
  json::Value payload;  // required; null is a value
  std::optional<int64_t> source_revision;
};

// Picks pack_id for the repository at target_root. selection_source, trigger_command and actor are
// optional.
struct SetRepoPackSelectionRequest {
  std::string target_root;
  std::string pack_id;
  std::optional<std::string> selection_source;
  std::optional<std::string> trigger_command;
  std::optional<std::string> actor;
};

// Clears a pack selection. It has the same optional trigger_command and actor as the set request,
// and no pack id.
struct ClearRepoPackSelectionRequest {
  std::string target_root;
  std::optional<std::string> trigger_command;
  std::optional<std::string> actor;
};

// Query string of the routes that name a target alone.
struct SnapshotQuery {
  std::string target_root;
};

// Query string of the event list.
struct ListExecutionEventsQuery {
  std::string target_root;
  // Optional revision bound, read from the query as a 64-bit signed integer.
  std::optional<int64_t> after_revision;
};

}  // namespace quor

// Binds each member to its camelCase JSON key through json::field, in the order the struct
// declares them, and gives the record its kName. A member added to the struct needs a matching
// entry here.
template <>
struct quor::json::Record<quor::OpenTargetRequest> {
  using R = quor::OpenTargetRequest;
  // Record name, spelled exactly as the struct is named.
  static constexpr std::string_view kName = "OpenTargetRequest";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::root_label>("rootLabel"),
      json::field<&R::project_type>("projectType"),
      json::field<&R::profile_name>("profileName"),
  };
};

// Maps all seventeen members of the transition request. Only the key spelling differs from the
// member name, for example next_command becomes "nextCommand".
template <>
struct quor::json::Record<quor::TransitionExecutionStateRequest> {
  using R = quor::TransitionExecutionStateRequest;
  static constexpr std::string_view kName = "TransitionExecutionStateRequest";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::actor>("actor"),
      json::field<&R::trigger_command>("triggerCommand"),
      json::field<&R::event_type>("eventType"),
      json::field<&R::lifecycle>("lifecycle"),
      json::field<&R::task>("task"),
      json::field<&R::source_command>("sourceCommand"),
      json::field<&R::reason>("reason"),
      json::field<&R::next_command>("nextCommand"),
      json::field<&R::blocked_by>("blockedBy"),
      json::field<&R::artifacts>("artifacts"),
      json::field<&R::operation_id>("operationId"),
      json::field<&R::reuse_operation>("reuseOperation"),
      json::field<&R::clear_task>("clearTask"),
      json::field<&R::decision>("decision"),
      json::field<&R::invalidate_outputs>("invalidateOutputs"),
      json::field<&R::materialize_outputs>("materializeOutputs"),
  };
};

template <>
struct quor::json::Record<quor::MaterializeDerivedOutputsRequest> {
  using R = quor::MaterializeDerivedOutputsRequest;
  static constexpr std::string_view kName = "MaterializeDerivedOutputsRequest";
  // "outputs" keeps the vector as a plain member, so the list itself is not optional.
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::outputs>("outputs"),
  };
};

template <>
struct quor::json::Record<quor::RefreshDerivedOutputsRequest> {
  using R = quor::RefreshDerivedOutputsRequest;
  static constexpr std::string_view kName = "RefreshDerivedOutputsRequest";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
  };
};

template <>
struct quor::json::Record<quor::PersistDerivedOutputRequest> {
  using R = quor::PersistDerivedOutputRequest;
  static constexpr std::string_view kName = "PersistDerivedOutputRequest";
  // "payload" maps a json::Value directly, unlike the optional "sourceRevision".
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::output_name>("outputName"),
      json::field<&R::payload>("payload"),
      json::field<&R::source_revision>("sourceRevision"),
  };
};

template <>
struct quor::json::Record<quor::SetRepoPackSelectionRequest> {
  using R = quor::SetRepoPackSelectionRequest;
  static constexpr std::string_view kName = "SetRepoPackSelectionRequest";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::pack_id>("packId"),
      json::field<&R::selection_source>("selectionSource"),
      json::field<&R::trigger_command>("triggerCommand"),
      json::field<&R::actor>("actor"),
  };
};

template <>
struct quor::json::Record<quor::ClearRepoPackSelectionRequest> {
  using R = quor::ClearRepoPackSelectionRequest;
  static constexpr std::string_view kName = "ClearRepoPackSelectionRequest";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::trigger_command>("triggerCommand"),
      json::field<&R::actor>("actor"),
  };
};

template <>
struct quor::json::Record<quor::SnapshotQuery> {
  static constexpr std::string_view kName = "SnapshotQuery";
  // Written without the R alias. Its single field binds target_root to "targetRoot" like the other
  // records.
  static constexpr std::array kFields{json::field<&quor::SnapshotQuery::target_root>("targetRoot")};
};

// Query record for the event list. It is the only query with a second key, "afterRevision".
template <>
struct quor::json::Record<quor::ListExecutionEventsQuery> {
  using R = quor::ListExecutionEventsQuery;
  static constexpr std::string_view kName = "ListExecutionEventsQuery";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::after_revision>("afterRevision"),
  };
};
