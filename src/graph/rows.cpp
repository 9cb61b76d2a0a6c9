/*
 * Maps rows of the graph tables into node, edge and module records and loads each list for one
 * graph revision. Each loader prepares one of the header's statements, binds the revision (and the
 * node id for incoming or outgoing edges), then steps the statement to its end, handing every row
 * to a mapper that reads columns by position. Any failed prepare, bind, step, column read or JSON
 * parse aborts the whole list, so a caller gets either the full result or an error, never a
 * partial list.
 */
#include "graph/rows.h"

#include <string>

#include "models/json_record.h"

namespace quor::db {
namespace {

// The database layer's word for a column that does not decode.
constexpr const char* kInvalidQuery = "Query is not read-only";

// Reads the column as text and parses it as a stored JSON value; a parse failure drops the
// parser's detail and reports kInvalidQuery.
Result<json::Value> json_column(const Statement& row, int col) {
  QUOR_TRY(std::string text, row.get_text(col));
  auto value = json::read_stored<json::Value>(text);
  if (!value) return fail(kInvalidQuery);
  return std::move(*value);
}

// Column positions 0 to 7 follow kGraphNodeColumns; reordering that SELECT list without this
// mapper shifts every field. Path, module id, symbol and language may be NULL; id, kind and label
// must be text.
Result<RepoGraphNode> node_from_row(const Statement& row) {
  RepoGraphNode n;
  QUOR_TRY(n.node_id, row.get_text(0));
  QUOR_TRY(n.node_kind, row.get_text(1));
  QUOR_TRY(n.path, row.get_optional_text(2));
  QUOR_TRY(n.module_id, row.get_optional_text(3));
  QUOR_TRY(n.symbol, row.get_optional_text(4));
  QUOR_TRY(n.display_label, row.get_text(5));
  QUOR_TRY(n.language, row.get_optional_text(6));
  QUOR_TRY(n.attributes, json_column(row, 7));
  return n;
}

// Columns follow the edge SELECT lists: id, from, to, kind, a nullable weight, then the evidence
// JSON.
Result<RepoGraphEdge> edge_from_row(const Statement& row) {
  RepoGraphEdge e;
  QUOR_TRY(e.edge_id, row.get_text(0));
  QUOR_TRY(e.from_node_id, row.get_text(1));
  QUOR_TRY(e.to_node_id, row.get_text(2));
  QUOR_TRY(e.edge_kind, row.get_text(3));
  QUOR_TRY(e.weight, row.get_optional_double(4));
  QUOR_TRY(e.evidence, json_column(row, 5));
  return e;
}

Result<RepoGraphModule> module_from_row(const Statement& row) {
  RepoGraphModule m;
  QUOR_TRY(m.module_id, row.get_text(0));
  QUOR_TRY(m.display_label, row.get_text(1));
  QUOR_TRY(m.summary, row.get_optional_text(2));
  QUOR_TRY(m.attributes, json_column(row, 3));
  return m;
}

// An empty result gives an empty vector; the first row that fails to map returns its error and
// discards the rows gathered so far.
template <class T, class Map>
Result<std::vector<T>> collect(Statement& stmt, Map map) {
  std::vector<T> out;
  for (;;) {
    QUOR_TRY(bool has_row, stmt.step());
    if (!has_row) return out;
    QUOR_TRY(T item, map(stmt));
    out.push_back(std::move(item));
  }
}

// Shared by the three edge loaders; params bind by position, so the revision is ?1 and a node id,
// when given, is ?2.
Result<std::vector<RepoGraphEdge>> load_edges(Connection& conn, const char* sql, Params params) {
  QUOR_TRY(auto stmt, conn.prepare(sql));
  QUOR_CHECK(stmt.bind_all(params));
  return collect_edge_rows(stmt);
}

}  // namespace

// Exposed so other readers can run their own statement, provided it selects the node columns in
// this order.
Result<std::vector<RepoGraphNode>> collect_node_rows(Statement& stmt) {
  return collect<RepoGraphNode>(stmt, node_from_row);
}

Result<std::vector<RepoGraphEdge>> collect_edge_rows(Statement& stmt) {
  return collect<RepoGraphEdge>(stmt, edge_from_row);
}

Result<std::vector<RepoGraphNode>> load_repo_graph_nodes(Connection& conn, int64_t graph_revision) {
  QUOR_TRY(auto stmt, conn.prepare(kSnapshotNodesSql));
  QUOR_CHECK(stmt.bind_all({graph_revision}));
  return collect_node_rows(stmt);
}

Result<std::vector<RepoGraphEdge>> load_repo_graph_edges(Connection& conn, int64_t graph_revision) {
  return load_edges(conn, kEdgesSql, {graph_revision});
}

Result<std::vector<RepoGraphEdge>> load_repo_graph_incoming_edges(Connection& conn,
                                                                  int64_t graph_revision,
                                                                  std::string_view node_id) {
  return load_edges(conn, kIncomingEdgesSql, {graph_revision, node_id});
}

Result<std::vector<RepoGraphEdge>> load_repo_graph_outgoing_edges(Connection& conn,
                                                                  int64_t graph_revision,
                                                                  std::string_view node_id) {
  return load_edges(conn, kOutgoingEdgesSql, {graph_revision, node_id});
}

// Module rows map module id, label, nullable summary and attributes JSON, in kModulesSql's column
// order.
Result<std::vector<RepoGraphModule>> load_repo_graph_modules(Connection& conn,
                                                             int64_t graph_revision) {
  QUOR_TRY(auto stmt, conn.prepare(kModulesSql));
  QUOR_CHECK(stmt.bind_all({graph_revision}));
  return collect<RepoGraphModule>(stmt, module_from_row);
}

}  // namespace quor::db
