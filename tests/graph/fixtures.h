// Small graph builders and database plants shared by the graph store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/graph_records.h"
#include "support/sql_file.h"
#include "support/temp_dir.h"

namespace quor::testing {

using OptText = std::optional<std::string>;

// Builds a node with only the fields the tests vary; an empty label falls back to the id, so
// graph_node("f1") is labelled "f1".
inline RepoGraphNode graph_node(std::string id, std::string kind = "file", OptText path = {},
                                OptText module = {}, OptText symbol = {}, std::string label = "") {
  RepoGraphNode n;
  n.node_id = std::move(id);
  n.node_kind = std::move(kind);
  n.path = std::move(path);
  n.module_id = std::move(module);
  n.symbol = std::move(symbol);
  // The id has already been moved into n.node_id, so the fallback must read n.node_id and not the
  // moved-from parameter.
  n.display_label = label.empty() ? n.node_id : std::move(label);
  return n;
}

// Edges default to kind "imports" and no weight; evidence is left at its default, which the
// content text writes as null.
inline RepoGraphEdge graph_edge(std::string id, std::string from, std::string to,
                                std::string kind = "imports",
                                std::optional<double> weight = std::nullopt) {
  RepoGraphEdge e;
  e.edge_id = std::move(id);
  e.from_node_id = std::move(from);
  e.to_node_id = std::move(to);
  e.edge_kind = std::move(kind);
  e.weight = weight;
  return e;
}

// The label is copied from the id, which is why a module "m" appears with displayLabel "m" in the
// expected hash text.
inline RepoGraphModule graph_module(std::string id) {
  RepoGraphModule m;
  m.module_id = std::move(id);
  m.display_label = m.module_id;
  return m;
}

// The ids of a node or edge list, comma-separated, in list order.
inline std::string ids(const std::vector<RepoGraphNode>& nodes) {
  std::string out;
  // A separator is added only once out has content, so {d2, d1} gives "d2,d1" and an empty list
  // gives "".
  for (const auto& n : nodes) out += (out.empty() ? "" : ",") + n.node_id;
  return out;
}
inline std::string ids(const std::vector<RepoGraphEdge>& edges) {
  std::string out;
  for (const auto& e : edges) out += (out.empty() ? "" : ",") + e.edge_id;
  return out;
}

// A target root in a temporary directory, with direct access to its database file.
class GraphTarget {
 public:
  // Each GraphTarget owns its own TempDir, so every test, and every case that builds one, starts
  // with a fresh store.
  const std::filesystem::path& root() const { return dir_.path(); }
  std::string root_text() const { return dir_.str(); }
  // The database file lives wherever runtime_db_of places it under the root; the SQL helpers below
  // all open this path.
  std::filesystem::path db() const { return runtime_db_of(root()); }

  // source_kind is fixed to "test"; tests that need other fields set them on the returned request.
  PersistRepoGraphRequest request(std::vector<RepoGraphNode> nodes = {},
                                  std::vector<RepoGraphEdge> edges = {},
                                  std::vector<RepoGraphModule> modules = {}) const {
    PersistRepoGraphRequest r;
    r.target_root = root_text();
    r.source_kind = "test";
    r.nodes = std::move(nodes);
    r.edges = std::move(edges);
    r.modules = std::move(modules);
    return r;
  }

  // Aggregate initialisation is positional, so the argument order here must follow the field order
  // of RepoGraphQuery.
  RepoGraphQuery query(OptText node_id = {}, OptText path = {}, OptText module = {},
                       OptText symbol = {}) const {
    return RepoGraphQuery{root_text(), std::move(node_id), std::move(path), std::move(module),
                          std::move(symbol)};
  }

  // Each helper opens its own SqlFile, so a read sees whatever the code under test has already
  // written to the file.
  std::vector<SqlFile::Row> rows(const std::string& sql) const { return SqlFile(db()).rows(sql); }
  std::string value(const std::string& sql) const {
    // A SQL NULL, or no row at all, comes back as the text "NULL", so expectations can compare
    // plain strings.
    return SqlFile(db()).value(sql).value_or("NULL");
  }
  void exec(const std::string& sql) const { SqlFile(db()).exec(sql); }

  // Moves the runtime revision to `current` and records events of the given types, as a
  // transition would; the target must already be registered (target id 1).
  void plant_runtime(int64_t current,
                     const std::vector<std::pair<int64_t, std::string>>& events) const {
    // Every event is written for target 1 with a fixed lifecycle, actor, timestamp and empty JSON
    // payloads; type is spliced in between single quotes, so it must contain none itself.
    SqlFile f(db());
    for (const auto& [rev, type] : events) {
      f.exec(
          "INSERT INTO execution_events (target_id, revision, event_type, lifecycle, "
          "blocked_by_json, artifacts_json, actor, recorded_at) VALUES (1, " +
          std::to_string(rev) + ", '" + type +
          "', 'idle', '[]', '{}', 't', "
          "'2026-01-01T00:00:00Z')");
    }
    // The UPDATE changes nothing unless target 1 already has an execution_state row, which is why
    // the target must be registered first.
    f.exec("UPDATE execution_state SET revision = " + std::to_string(current) +
           " WHERE target_id = 1");
  }

 private:
  // The directory lives exactly as long as the GraphTarget.
  TempDir dir_;
};

}  // namespace quor::testing
