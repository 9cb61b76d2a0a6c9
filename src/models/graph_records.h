// Records of the repository graph: elements, the persist body, the query and the answers.
// Answers are written through the dynamic value (keys sorted); inputs are only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_record.h"
#include "models/json_value.h"

namespace quor {

// One graph node; only node_id, node_kind, display_label and attributes are non-optional.
struct RepoGraphNode {
  std::string node_id;
  std::string node_kind;
  std::optional<std::string> path;
  std::optional<std::string> module_id;
  std::optional<std::string> symbol;
  std::string display_label;
  std::optional<std::string> language;
  json::Value attributes;  // required; null is a value
};

// One directed edge between two node ids, with an optional numeric weight.
struct RepoGraphEdge {
  std::string edge_id;
  std::string from_node_id;
  std::string to_node_id;
  std::string edge_kind;
  std::optional<double> weight;
  json::Value evidence;  // required; null is a value
};

// A module grouping, keyed by module_id like RepoGraphNode::module_id.
struct RepoGraphModule {
  std::string module_id;
  std::string display_label;
  std::optional<std::string> summary;
  json::Value attributes;
};

// Seven optional strings, one per compatibility artifact; each can be absent on its own.
struct RepoGraphCompatibilityArtifacts {
  std::optional<std::string> repo_map;
  std::optional<std::string> symbol_index;
  std::optional<std::string> dependency_graph;
  std::optional<std::string> impact_map;
  std::optional<std::string> decision_graph;
  std::optional<std::string> history_graph;
  std::optional<std::string> review_graph;
};

// Body of a persist request: the graph both as an optional free-form Value and as typed node, edge
// and module lists.
struct PersistRepoGraphRequest {
  std::string target_root;
  std::string source_kind;
  std::optional<std::string> summary;
  std::optional<int64_t> source_revision;
  std::optional<json::Value> graph;  // defaulted: absent or null gives no value
  std::optional<std::string> artifact_path;
  std::optional<std::string> compatibility_hash;
  // A nested record that is always present here, unlike RepoGraphStatus::compatibility_artifacts.
  RepoGraphCompatibilityArtifacts compatibility_artifacts;
  std::vector<RepoGraphNode> nodes;
  std::vector<RepoGraphEdge> edges;
  std::vector<RepoGraphModule> modules;
};

// Query string of the six graph queries.
struct RepoGraphQuery {
  // The only member every query carries; the four selectors below are each optional.
  std::string target_root;
  std::optional<std::string> node_id;
  std::optional<std::string> path;
  std::optional<std::string> module_id;
  std::optional<std::string> symbol;
};

// Status of a target's graph. Its defaults describe no graph: ready false, stale true, every count
// 0 and every revision absent.
struct RepoGraphStatus {
  std::string target_root;
  bool ready = false;
  std::string status;
  std::string freshness;
  std::optional<int64_t> graph_revision;
  std::optional<int64_t> source_revision;
  std::optional<int64_t> source_runtime_revision;
  // A plain integer rather than an optional, so it reads 0 when not set.
  int64_t runtime_revision_drift = 0;
  bool stale = true;
  std::optional<std::string> generated_at;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_digest;
  std::string graph_authority_path;
  std::string graph_authority_kind;
  // The counts are plain integers that stay 0 by default rather than being absent.
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t module_count = 0;
  int64_t symbol_count = 0;
  std::string alias_authority_kind;
  int64_t alias_count = 0;
  int64_t alias_ambiguity_count = 0;
  std::string explicit_alias_source_path;
  bool explicit_alias_source_available = false;
  std::optional<std::string> artifact_path;
  std::optional<std::string> compatibility_hash;
  bool compatibility_export_ready = false;
  bool compatibility_in_sync = false;
  // Optional here, while PersistRepoGraphRequest always carries this record.
  std::optional<RepoGraphCompatibilityArtifacts> compatibility_artifacts;
};

// A status together with the full node, edge and module lists.
struct RepoGraphSnapshot {
  RepoGraphStatus status;
  std::vector<RepoGraphNode> nodes;
  std::vector<RepoGraphEdge> edges;
  std::vector<RepoGraphModule> modules;
};

// How a query value was matched: the value asked for, the node or module it resolved to, the
// resolution kind as text, a score, the candidates considered and the reasons given.
struct RepoGraphQueryResolution {
  std::string queried_value;
  std::optional<std::string> resolved_node_id;
  std::optional<std::string> resolved_module_id;
  std::string resolution;
  int64_t score = 0;
  std::vector<std::string> candidates;
  std::vector<std::string> reasons;
};

// Answer to a node query: status, optional resolution and node, other matches, and the incoming
// and outgoing edge lists.
struct RepoGraphNodeResult {
  RepoGraphStatus status;
  std::optional<RepoGraphQueryResolution> query_resolution;
  std::optional<RepoGraphNode> node;
  std::vector<RepoGraphNode> matches;
  std::vector<RepoGraphEdge> incoming;
  std::vector<RepoGraphEdge> outgoing;
};

}  // namespace quor

// Answer records are written through the dynamic value with keys sorted, so kFields order does not
// set their output order; for input records, it lists the keys that are read.
template <>
struct quor::json::Record<quor::RepoGraphNode> {
  using R = quor::RepoGraphNode;
  static constexpr std::string_view kName = "RepoGraphNode";
  // Eight entries, one per RepoGraphNode member.
  static constexpr std::array kFields{
      json::field<&R::node_id>("nodeId"),    json::field<&R::node_kind>("nodeKind"),
      json::field<&R::path>("path"),         json::field<&R::module_id>("moduleId"),
      json::field<&R::symbol>("symbol"),     json::field<&R::display_label>("displayLabel"),
      json::field<&R::language>("language"), json::field<&R::attributes>("attributes"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphEdge> {
  using R = quor::RepoGraphEdge;
  static constexpr std::string_view kName = "RepoGraphEdge";
  // Six entries, one per RepoGraphEdge member.
  static constexpr std::array kFields{
      json::field<&R::edge_id>("edgeId"),      json::field<&R::from_node_id>("fromNodeId"),
      json::field<&R::to_node_id>("toNodeId"), json::field<&R::edge_kind>("edgeKind"),
      json::field<&R::weight>("weight"),       json::field<&R::evidence>("evidence"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphModule> {
  using R = quor::RepoGraphModule;
  static constexpr std::string_view kName = "RepoGraphModule";
  static constexpr std::array kFields{
      json::field<&R::module_id>("moduleId"),
      json::field<&R::display_label>("displayLabel"),
      json::field<&R::summary>("summary"),
      json::field<&R::attributes>("attributes"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphCompatibilityArtifacts> {
  using R = quor::RepoGraphCompatibilityArtifacts;
  static constexpr std::string_view kName = "RepoGraphCompatibilityArtifacts";
  // All seven artifacts, keyed in camelCase.
  static constexpr std::array kFields{
      json::field<&R::repo_map>("repoMap"),
      json::field<&R::symbol_index>("symbolIndex"),
      json::field<&R::dependency_graph>("dependencyGraph"),
      json::field<&R::impact_map>("impactMap"),
      json::field<&R::decision_graph>("decisionGraph"),
      json::field<&R::history_graph>("historyGraph"),
      json::field<&R::review_graph>("reviewGraph"),
  };
};

template <>
struct quor::json::Record<quor::PersistRepoGraphRequest> {
  using R = quor::PersistRepoGraphRequest;
  static constexpr std::string_view kName = "PersistRepoGraphRequest";
  // graph is the only key here read with json::defaulted; the others use json::field.
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::source_kind>("sourceKind"),
      json::field<&R::summary>("summary"),
      json::field<&R::source_revision>("sourceRevision"),
      json::defaulted<&R::graph>("graph"),
      json::field<&R::artifact_path>("artifactPath"),
      json::field<&R::compatibility_hash>("compatibilityHash"),
      json::field<&R::compatibility_artifacts>("compatibilityArtifacts"),
      json::field<&R::nodes>("nodes"),
      json::field<&R::edges>("edges"),
      json::field<&R::modules>("modules"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphQuery> {
  using R = quor::RepoGraphQuery;
  static constexpr std::string_view kName = "RepoGraphQuery";
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::node_id>("nodeId"),
      json::field<&R::path>("path"),
      json::field<&R::module_id>("moduleId"),
      json::field<&R::symbol>("symbol"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphStatus> {
  using R = quor::RepoGraphStatus;
  static constexpr std::string_view kName = "RepoGraphStatus";
  // Twenty-eight entries, one per RepoGraphStatus member.
  static constexpr std::array kFields{
      json::field<&R::target_root>("targetRoot"),
      json::field<&R::ready>("ready"),
      json::field<&R::status>("status"),
      json::field<&R::freshness>("freshness"),
      json::field<&R::graph_revision>("graphRevision"),
      json::field<&R::source_revision>("sourceRevision"),
      json::field<&R::source_runtime_revision>("sourceRuntimeRevision"),
      json::field<&R::runtime_revision_drift>("runtimeRevisionDrift"),
      json::field<&R::stale>("stale"),
      json::field<&R::generated_at>("generatedAt"),
      json::field<&R::source_kind>("sourceKind"),
      json::field<&R::source_digest>("sourceDigest"),
      json::field<&R::graph_authority_path>("graphAuthorityPath"),
      json::field<&R::graph_authority_kind>("graphAuthorityKind"),
      json::field<&R::node_count>("nodeCount"),
      json::field<&R::edge_count>("edgeCount"),
      json::field<&R::module_count>("moduleCount"),
      json::field<&R::symbol_count>("symbolCount"),
      json::field<&R::alias_authority_kind>("aliasAuthorityKind"),
      json::field<&R::alias_count>("aliasCount"),
      json::field<&R::alias_ambiguity_count>("aliasAmbiguityCount"),
      json::field<&R::explicit_alias_source_path>("explicitAliasSourcePath"),
      json::field<&R::explicit_alias_source_available>("explicitAliasSourceAvailable"),
      json::field<&R::artifact_path>("artifactPath"),
      json::field<&R::compatibility_hash>("compatibilityHash"),
      json::field<&R::compatibility_export_ready>("compatibilityExportReady"),
      json::field<&R::compatibility_in_sync>("compatibilityInSync"),
      json::field<&R::compatibility_artifacts>("compatibilityArtifacts"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphSnapshot> {
  using R = quor::RepoGraphSnapshot;
  static constexpr std::string_view kName = "RepoGraphSnapshot";
  // status nests the full RepoGraphStatus record.
  static constexpr std::array kFields{
      json::field<&R::status>("status"),
      json::field<&R::nodes>("nodes"),
      json::field<&R::edges>("edges"),
      json::field<&R::modules>("modules"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphQueryResolution> {
  using R = quor::RepoGraphQueryResolution;
  static constexpr std::string_view kName = "RepoGraphQueryResolution";
  static constexpr std::array kFields{
      json::field<&R::queried_value>("queriedValue"),
      json::field<&R::resolved_node_id>("resolvedNodeId"),
      json::field<&R::resolved_module_id>("resolvedModuleId"),
      json::field<&R::resolution>("resolution"),
      json::field<&R::score>("score"),
      json::field<&R::candidates>("candidates"),
      json::field<&R::reasons>("reasons"),
  };
};

template <>
struct quor::json::Record<quor::RepoGraphNodeResult> {
  using R = quor::RepoGraphNodeResult;
  static constexpr std::string_view kName = "RepoGraphNodeResult";
  static constexpr std::array kFields{
      json::field<&R::status>("status"),     json::field<&R::query_resolution>("queryResolution"),
      json::field<&R::node>("node"),         json::field<&R::matches>("matches"),
      json::field<&R::incoming>("incoming"), json::field<&R::outgoing>("outgoing"),
  };
};
