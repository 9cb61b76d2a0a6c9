/*
 * Resolves a graph query to nodes of the latest graph revision and logs it. query_repo_graph opens
 * and registers the target and reads the graph status; without a revision it answers the status
 * alone. Otherwise resolve_repo_graph_query_nodes picks one member of the query by kind and
 * presence. The query is then logged, and the first match's incoming and outgoing edges are
 * loaded. Node id, path and symbol match exactly through an SQL clause, while module text goes
 * through the alias table in a fixed order of kinds, then by prefix and substring of its
 * normalised form.
 */
#include "graph/query.h"

#include <array>
#include <utility>

#include "db/clock.h"
#include "db/registration.h"
#include "graph/aliases.h"
#include "graph/rows.h"
#include "graph/status.h"
#include "models/text.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// Row caps for the node lookup: by id or resolved module, and by path or symbol.
constexpr int64_t kNodeIdLimit = 20;
constexpr int64_t kPathSymbolLimit = 40;

// Presence trims; every comparison and answer uses the text as sent.
bool present(const std::optional<std::string>& v) { return v && !is_blank(*v); }

// Every exact lookup reports score 100 and a single reason, whether or not any node matched.
RepoGraphQueryResolution exact_resolution(const std::string& value, std::string resolution,
                                          std::string reason) {
  RepoGraphQueryResolution r;
  r.queried_value = value;
  r.resolution = std::move(resolution);
  r.score = 100;
  r.reasons.push_back(std::move(reason));
  return r;
}

// `condition` is spliced into the SQL text; `value` is bound as ?2 and `limit` as ?3.
Result<QueryResolution> exact_query(Connection& conn, int64_t graph_revision,
                                    std::string_view condition, const std::string& value,
                                    int64_t limit, RepoGraphQueryResolution resolution) {
  QueryResolution out;
  QUOR_TRY(out.matches, query_nodes_by_clause(conn, graph_revision, condition, value, limit));
  out.resolution = std::move(resolution);
  return out;
}

Result<QueryResolution> by_node_id(Connection& conn, int64_t rev, const std::string& node_id) {
  // Only here is the queried value itself a node id, so only here is resolved_node_id set up
  // front.
  auto r = exact_resolution(node_id, "exact-node", "exact canonical node id");
  r.resolved_node_id = node_id;
  return exact_query(conn, rev, "node_id = ?2", node_id, kNodeIdLimit, std::move(r));
}

Result<QueryResolution> by_symbol(Connection& conn, int64_t rev, const std::string& symbol) {
  return exact_query(conn, rev, "symbol = ?2", symbol, kPathSymbolLimit,
                     exact_resolution(symbol, "exact-symbol", "exact symbol alias"));
}

Result<QueryResolution> by_path(Connection& conn, int64_t rev, const std::string& path) {
  return exact_query(conn, rev, "path = ?2", path, kPathSymbolLimit,
                     exact_resolution(path, "exact-path", "exact file path alias"));
}

// The query value of the log: the first member given at all, blank or not.
std::string logged_value(const RepoGraphQuery& q) {
  // Example: node_id unset, path "" and module_id "core" logs "", because path is given though
  // blank. With nothing given it logs "".
  for (const auto* member : {&q.node_id, &q.path, &q.module_id, &q.symbol}) {
    if (member->has_value()) return **member;
  }
  return "";
}

}  // namespace

// Example: "path = ?2" gives "SELECT <columns> FROM repo_graph_nodes WHERE graph_revision = ?1 AND
// path = ?2 ORDER BY +node_kind ASC, display_label ASC LIMIT ?3".
std::string node_clause_sql(std::string_view condition) {
  std::string sql = std::string("SELECT ") + kGraphNodeColumns +
                    " FROM repo_graph_nodes WHERE graph_revision = ?1 AND ";
  sql += condition;
  // "+": search by the condition's index, not by the kind index (see graph_rows.h).
  sql += " ORDER BY +node_kind ASC, display_label ASC LIMIT ?3";
  return sql;
}

// In the LIKE forms, a '%' or '_' inside the value acts as a wildcard, since no ESCAPE is given.
std::string alias_rows_sql(AliasMatch mode) {
  std::string sql =
      "SELECT alias_kind, canonical_node_id, COALESCE(canonical_module_id, ''), confidence "
      "FROM repo_graph_aliases WHERE graph_revision = ?1 AND alias_kind = ?2 AND ";
  switch (mode) {
    case AliasMatch::kExact:
      sql += "alias_value = ?3";
      break;
    case AliasMatch::kPrefix:
      sql += "alias_value LIKE (?3 || '%')";
      break;
    case AliasMatch::kContains:
      sql += "alias_value LIKE ('%' || ?3 || '%')";
      break;
  }
  // Among equal confidences, rows whose module id is NULL sort first, though they are returned as
  // ''.
  sql += " ORDER BY confidence DESC, canonical_module_id ASC";
  return sql;
}

Result<std::vector<RepoGraphNode>> query_nodes_by_clause(Connection& conn, int64_t graph_revision,
                                                         std::string_view condition,
                                                         std::string_view value, int64_t limit) {
  QUOR_TRY(auto stmt, conn.prepare(node_clause_sql(condition)));
  QUOR_CHECK(stmt.bind_all({graph_revision, value, limit}));
  return collect_node_rows(stmt);
}

// COALESCE in the query makes column 2 text for every row, so get_text also succeeds for node
// aliases that have no module.
Result<std::vector<ResolvedAliasRow>> query_alias_rows(Connection& conn, int64_t graph_revision,
                                                       std::string_view alias_kind,
                                                       std::string_view value, AliasMatch mode) {
  QUOR_TRY(auto stmt, conn.prepare(alias_rows_sql(mode)));
  QUOR_CHECK(stmt.bind_all({graph_revision, alias_kind, value}));
  std::vector<ResolvedAliasRow> rows;
  for (;;) {
    QUOR_TRY(bool has_row, stmt.step());
    if (!has_row) return rows;
    ResolvedAliasRow row;
    QUOR_TRY(row.alias_kind, stmt.get_text(0));
    QUOR_TRY(row.canonical_node_id, stmt.get_text(1));
    QUOR_TRY(row.canonical_module_id, stmt.get_text(2));
    QUOR_TRY(row.confidence, stmt.get_int64(3));
    rows.push_back(std::move(row));
  }
}

Result<QueryResolution> resolve_module_query(Connection& conn, int64_t graph_revision,
                                             const std::string& module_text) {
  const std::string& v = module_text;
  const std::string n = normalize_module_alias(v);
  // Exact probes in this order, stopping at the first kind with any row; only "normalized" uses
  // the folded text. Example: "Core-Lib" misses the first four kinds and hits normalized
  // "corelib".
  const std::array<std::pair<std::string_view, const std::string*>, 6> probes{{
      {"canonical-id", &v},
      {"package-id", &v},
      {"explicit", &v},
      {"basename", &v},
      {"normalized", &n},
      {"path-segment", &v},
  }};
  std::vector<ResolvedAliasRow> rows;
  for (const auto& [kind, value] : probes) {
    QUOR_TRY(rows, query_alias_rows(conn, graph_revision, kind, *value, AliasMatch::kExact));
    if (!rows.empty()) break;
  }
  // The fallbacks search only normalised aliases: prefix first, then substring. Example: "core"
  // reaches "corelib" by prefix.
  if (rows.empty()) {
    QUOR_TRY(rows, query_alias_rows(conn, graph_revision, "normalized", n, AliasMatch::kPrefix));
  }
  if (rows.empty()) {
    QUOR_TRY(rows, query_alias_rows(conn, graph_revision, "normalized", n, AliasMatch::kContains));
  }

  QueryResolution out;
  RepoGraphQueryResolution r;
  r.queried_value = v;
  // No match is not an error: the answer is unresolved, with every module id of the revision
  // offered as a candidate.
  if (rows.empty()) {
    QUOR_TRY(auto modules, load_repo_graph_modules(conn, graph_revision));
    r.resolution = "unresolved";
    r.score = 0;
    for (const auto& m : modules) r.candidates.push_back(m.module_id);
    r.reasons.push_back("no module alias matched");
    out.resolution = std::move(r);
    return out;
  }

  // Counts the rows tied at the top confidence. Example: modules "core" and "lib/core" both have
  // basename "core" at 90, so top is 2 and the query fails with both ids listed.
  size_t top = 1;
  while (top < rows.size() && rows[top].confidence == rows[0].confidence) ++top;
  if (top > 1) {
    std::string message = "ambiguous module alias \"" + v + "\"; candidates: ";
    for (size_t i = 0; i < top; ++i) {
      if (i > 0) message += ", ";
      message += rows[i].canonical_module_id;
    }
    return fail(std::move(message));
  }

  const ResolvedAliasRow& t = rows[0];
  // The node is looked up by the alias's canonical node id, "module:<id>" for module aliases.
  QUOR_TRY(out.matches, query_nodes_by_clause(conn, graph_revision, "node_id = ?2",
                                              t.canonical_node_id, kNodeIdLimit));
  r.resolved_node_id = t.canonical_node_id;
  r.resolved_module_id = t.canonical_module_id;
  r.resolution = t.alias_kind;
  r.score = t.confidence;
  // Candidates list every matched row, lower confidences included.
  for (const auto& row : rows) r.candidates.push_back(row.canonical_module_id);
  r.reasons.push_back("resolved via " + t.alias_kind);
  out.resolution = std::move(r);
  return out;
}

Result<QueryResolution> resolve_repo_graph_query_nodes(Connection& conn, int64_t graph_revision,
                                                       const RepoGraphQuery& query,
                                                       std::string_view kind) {
  // A present node id always wins. The query kind then gives its own member priority, and the rest
  // follow the order path, module, symbol. Example: kind "file" with both path and symbol resolves
  // by path.
  if (present(query.node_id)) return by_node_id(conn, graph_revision, *query.node_id);
  if (kind == "module" && present(query.module_id)) {
    return resolve_module_query(conn, graph_revision, *query.module_id);
  }
  if (kind == "symbol" && present(query.symbol)) {
    return by_symbol(conn, graph_revision, *query.symbol);
  }
  if (present(query.path)) return by_path(conn, graph_revision, *query.path);
  if (present(query.module_id)) return resolve_module_query(conn, graph_revision, *query.module_id);
  if (present(query.symbol)) return by_symbol(conn, graph_revision, *query.symbol);
  // Nothing present gives an empty resolution with no matches.
  return QueryResolution{};
}

Status log_repo_graph_query(Connection& conn, int64_t graph_revision, std::string_view kind,
                            const RepoGraphQuery& query) {
  // Runs on the bare connection with its own timestamp, apart from any transaction.
  QUOR_CHECK(conn.execute(
      "INSERT INTO repo_graph_query_log (graph_revision, query_kind, query_value, created_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      {graph_revision, kind, logged_value(query), timestamp_now()}));
  return {};
}

Result<RepoGraphNodeResult> query_repo_graph(const RepoGraphQuery& query, std::string_view kind) {
  QUOR_TRY(auto root, normalize_target_root(query.target_root));
  QUOR_TRY(auto conn, open_connection(root));
  QUOR_TRY(int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  QUOR_TRY(auto stored, load_normalized_repo_graph_status(conn));

  RepoGraphNodeResult out;
  QUOR_TRY(out.status, repo_graph_status_from_revision(conn, root, target_id, stored));
  // Without a graph revision the answer is status only: nothing is resolved or logged.
  if (!out.status.graph_revision) return out;
  const int64_t revision = *out.status.graph_revision;

  QUOR_TRY(auto resolved, resolve_repo_graph_query_nodes(conn, revision, query, kind));
  // Unresolved or empty queries are logged too, and a logging failure fails the whole query even
  // after resolution succeeded.
  QUOR_CHECK(log_repo_graph_query(conn, revision, kind, query));
  out.matches = std::move(resolved.matches);
  out.query_resolution = std::move(resolved.resolution);
  if (!out.matches.empty()) {
    // The first match, in node-kind then label order, is the node whose edges are loaded.
    out.node = out.matches.front();
    QUOR_TRY(out.incoming, load_repo_graph_incoming_edges(conn, revision, out.node->node_id));
    QUOR_TRY(out.outgoing, load_repo_graph_outgoing_edges(conn, revision, out.node->node_id));
  }
  return out;
}

Result<RepoGraphNodeResult> query_repo_graph_node(const RepoGraphQuery& query) {
  // "node", "file", "neighbors" and "impact" get no branch of their own in resolution and follow
  // the general order.
  return query_repo_graph(query, "node");
}
Result<RepoGraphNodeResult> query_repo_graph_file(const RepoGraphQuery& query) {
  return query_repo_graph(query, "file");
}
Result<RepoGraphNodeResult> query_repo_graph_module(const RepoGraphQuery& query) {
  return query_repo_graph(query, "module");
}
Result<RepoGraphNodeResult> query_repo_graph_symbol(const RepoGraphQuery& query) {
  return query_repo_graph(query, "symbol");
}
Result<RepoGraphNodeResult> query_repo_graph_neighbors(const RepoGraphQuery& query) {
  return query_repo_graph(query, "neighbors");
}
Result<RepoGraphNodeResult> query_repo_graph_impact(const RepoGraphQuery& query) {
  return query_repo_graph(query, "impact");
}

}  // namespace quor::db
