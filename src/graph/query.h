// The six graph queries: resolve a node id, path, module or symbol on the latest graph
// revision, log the query and answer the first match with its one-hop edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/graph_records.h"
#include "store/sqlite.h"

namespace quor::db {

struct ResolvedAliasRow {
  std::string alias_kind;
  std::string canonical_node_id;
  std::string canonical_module_id;  // "" when the column is NULL
  int64_t confidence = 0;
};

enum class AliasMatch { kExact, kPrefix, kContains };

struct QueryResolution {
  std::vector<RepoGraphNode> matches;
  std::optional<RepoGraphQueryResolution> resolution;
};

// The statement of query_nodes_by_clause (?1 revision, ?2 value, ?3 limit) and of
// query_alias_rows (?1 revision, ?2 kind, ?3 value).
std::string node_clause_sql(std::string_view condition);
std::string alias_rows_sql(AliasMatch mode);

Result<RepoGraphNodeResult> query_repo_graph_node(const RepoGraphQuery& query);
Result<RepoGraphNodeResult> query_repo_graph_file(const RepoGraphQuery& query);
Result<RepoGraphNodeResult> query_repo_graph_module(const RepoGraphQuery& query);
Result<RepoGraphNodeResult> query_repo_graph_symbol(const RepoGraphQuery& query);
Result<RepoGraphNodeResult> query_repo_graph_neighbors(const RepoGraphQuery& query);
Result<RepoGraphNodeResult> query_repo_graph_impact(const RepoGraphQuery& query);

// `kind` is "node", "file", "module", "symbol", "neighbors" or "impact".
Result<RepoGraphNodeResult> query_repo_graph(const RepoGraphQuery& query, std::string_view kind);

Result<QueryResolution> resolve_repo_graph_query_nodes(Connection& conn, int64_t graph_revision,
                                                       const RepoGraphQuery& query,
                                                       std::string_view kind);

// Fails with "ambiguous module alias ..." when the best confidence is shared.
Result<QueryResolution> resolve_module_query(Connection& conn, int64_t graph_revision,
                                             const std::string& module_text);

// By descending confidence, then canonical module id; no limit. LIKE modes do not escape
// the value.
Result<std::vector<ResolvedAliasRow>> query_alias_rows(Connection& conn, int64_t graph_revision,
                                                       std::string_view alias_kind,
                                                       std::string_view value, AliasMatch mode);

// `condition` is one of "node_id = ?2", "path = ?2", "symbol = ?2".
Result<std::vector<RepoGraphNode>> query_nodes_by_clause(Connection& conn, int64_t graph_revision,
                                                         std::string_view condition,
                                                         std::string_view value, int64_t limit);

Status log_repo_graph_query(Connection& conn, int64_t graph_revision, std::string_view kind,
                            const RepoGraphQuery& query);

}  // namespace quor::db
