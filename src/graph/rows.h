// Row loaders of the graph tables: nodes, edges and modules of one graph revision.
// A row that does not decode fails the whole load; a JSON column that does not parse
// fails with "Query is not read-only".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/graph_records.h"
#include "store/sqlite.h"

namespace quor::db {

// The loaders' statements, ?1 the graph revision and ?2 the node id. Node and edge rows
// are selected with these column lists, in the order the row mappers read them. The "+"
// before the first sort key keeps SQLite on the lookup index instead of the kind index,
// which would read every row of the revision.
inline constexpr const char* kGraphNodeColumns =
    "node_id, node_kind, path, module_id, symbol, display_label, language, attributes_json";
inline constexpr const char* kSnapshotNodesSql =
    "SELECT node_id, node_kind, path, module_id, symbol, display_label, language, "
    "attributes_json FROM repo_graph_nodes WHERE graph_revision = ?1 "
    "ORDER BY node_kind ASC, display_label ASC LIMIT 5000";
inline constexpr const char* kEdgesSql =
    "SELECT edge_id, from_node_id, to_node_id, edge_kind, weight, evidence_json "
    "FROM repo_graph_edges WHERE graph_revision = ?1 "
    "ORDER BY edge_kind ASC, edge_id ASC LIMIT 10000";
inline constexpr const char* kIncomingEdgesSql =
    "SELECT edge_id, from_node_id, to_node_id, edge_kind, weight, evidence_json "
    "FROM repo_graph_edges WHERE graph_revision = ?1 AND to_node_id = ?2 "
    "ORDER BY +edge_kind ASC, weight DESC LIMIT 80";
inline constexpr const char* kOutgoingEdgesSql =
    "SELECT edge_id, from_node_id, to_node_id, edge_kind, weight, evidence_json "
    "FROM repo_graph_edges WHERE graph_revision = ?1 AND from_node_id = ?2 "
    "ORDER BY +edge_kind ASC, weight DESC LIMIT 80";
inline constexpr const char* kModulesSql =
    "SELECT module_id, display_label, summary, attributes_json "
    "FROM repo_graph_modules WHERE graph_revision = ?1 ORDER BY module_id ASC";

// Steps an executed (bound) statement to its end and maps every row.
Result<std::vector<RepoGraphNode>> collect_node_rows(Statement& stmt);
Result<std::vector<RepoGraphEdge>> collect_edge_rows(Statement& stmt);

// By node kind, then display label; at most 5000.
Result<std::vector<RepoGraphNode>> load_repo_graph_nodes(Connection& conn, int64_t graph_revision);
// By edge kind, then edge id; at most 10000.
Result<std::vector<RepoGraphEdge>> load_repo_graph_edges(Connection& conn, int64_t graph_revision);
// By edge kind, then descending weight (unweighted last); at most 80 each.
Result<std::vector<RepoGraphEdge>> load_repo_graph_incoming_edges(Connection& conn,
                                                                  int64_t graph_revision,
                                                                  std::string_view node_id);
Result<std::vector<RepoGraphEdge>> load_repo_graph_outgoing_edges(Connection& conn,
                                                                  int64_t graph_revision,
                                                                  std::string_view node_id);
// By module id; no limit.
Result<std::vector<RepoGraphModule>> load_repo_graph_modules(Connection& conn,
                                                             int64_t graph_revision);

}  // namespace quor::db
