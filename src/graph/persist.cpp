#include "graph/persist.h"

#include "db/clock.h"
#include "db/digest.h"
#include "db/registration.h"
#include "db/state_rows.h"
#include "graph/aliases.h"
#include "graph/snapshot.h"
#include "graph/status.h"
#include "models/json_record.h"
#include "models/json_sorted_writer.h"
#include "models/json_writer.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// `consume` sees the writer after each record and may take its text away.
template <class T, class Consume>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items,
                Consume& consume) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) {
    // Keys ascending, as the record's dynamic value would be written.
    json::write_sorted(w, item);
    consume(w);
  }
  w.end_array();
}

template <class Consume>
void write_content(json::Writer& w, const PersistRepoGraphRequest& request, Consume& consume) {
  w.begin_object();
  write_list(w, "edges", request.edges, consume);
  write_list(w, "modules", request.modules, consume);
  write_list(w, "nodes", request.nodes, consume);
  w.end_object();
}

// The highest revision any row of a graph table carries. A store that came with a
// repository may hold rows above its latest revision row, which a new revision of that
// number would take in as its own.
constexpr const char* kHighestRowRevisionSql =
    "SELECT MAX(r) FROM (SELECT MAX(graph_revision) AS r FROM repo_graph_nodes "
    "UNION ALL SELECT MAX(graph_revision) FROM repo_graph_edges "
    "UNION ALL SELECT MAX(graph_revision) FROM repo_graph_modules "
    "UNION ALL SELECT MAX(graph_revision) FROM repo_graph_aliases)";

Result<std::optional<int64_t>> highest_row_revision(Connection& conn) {
  QUOR_TRY(auto stmt, conn.prepare(kHighestRowRevisionSql));
  QUOR_TRY(bool has_row, stmt.step());
  if (!has_row) return std::nullopt;
  return stmt.get_optional_int64(0);
}

int64_t count_symbols(const std::vector<RepoGraphNode>& nodes) {
  int64_t n = 0;
  for (const auto& node : nodes) n += node.node_kind == "symbol" ? 1 : 0;
  return n;
}

}  // namespace

std::string graph_content_text(const PersistRepoGraphRequest& request) {
  json::Writer w;
  auto keep = [](json::Writer&) {};
  write_content(w, request, keep);
  return w.take();
}

// Hashed in pieces as it is written: the whole text would be as large as the body.
std::string graph_content_hash(const PersistRepoGraphRequest& request) {
  constexpr size_t kPiece = size_t{64} << 10;
  Sha256 sha;
  json::Writer w;
  auto hash_piece = [&sha](json::Writer& writer) {
    if (writer.text().size() < kPiece) return;
    sha.update(writer.text());
    writer.clear_text();
  };
  write_content(w, request, hash_piece);
  sha.update(w.text());
  return sha.hex();
}

Result<RepoGraphSnapshot> persist_repo_graph(const PersistRepoGraphRequest& request) {
  QUOR_TRY(auto root, normalize_target_root(request.target_root));
  QUOR_TRY(auto conn, open_connection(root));
  QUOR_TRY(int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  QUOR_TRY(auto state, load_state_row(conn, target_id));
  const int64_t source_revision = request.source_revision.value_or(state.revision);

  const std::string hash =
      request.compatibility_hash ? *request.compatibility_hash : graph_content_hash(request);
  // The latest revision row and the highest graph row from one read of the file: a
  // persist that commits between two reads must be raced on its revision, not numbered
  // past.
  constexpr const char* kStatusContext = "failed to load normalized repo graph status";
  QUOR_CHECK(with_context(kStatusContext, conn.exec_batch("BEGIN")));
  QUOR_TRY(auto latest, load_normalized_repo_graph_status(conn));
  QUOR_TRY(const std::optional<int64_t> highest,
           with_context(kStatusContext, highest_row_revision(conn)));
  QUOR_CHECK(with_context(kStatusContext, conn.exec_batch("COMMIT")));
  const std::string root_text = lossy_path_text(root);
  if (latest && latest->source_digest == hash &&
      latest->source_runtime_revision == source_revision && latest->status == "ready") {
    return get_repo_graph(root_text);
  }

  // Settled before the transaction: a concurrent persist that picked the same revision
  // fails on the revision's primary key instead of silently overtaking. The new revision
  // lies past every stored row, so it holds the request's rows and no others.
  const std::string now = timestamp_now();
  std::optional<int64_t> above = latest ? std::optional(latest->graph_revision) : std::nullopt;
  if (highest && (!above || *highest > *above)) above = highest;
  int64_t graph_revision = 1;
  if (above) {
    QUOR_TRY(graph_revision, next_revision(*above, "graph"));
  }
  const std::string artifact_path =
      request.artifact_path.value_or(std::string(kDefaultGraphArtifactPath));

  {
    QUOR_TRY(auto tx, with_context("failed to start repo graph transaction",
                                   Transaction::begin_immediate(conn)));
    QUOR_CHECK(tx.execute(
        "INSERT INTO repo_graph_revisions (graph_revision, source_runtime_revision, status, "
        "summary, created_at, graph_kind, node_count, edge_count, module_count, symbol_count, "
        "artifact_path, compatibility_hash) "
        "VALUES (?1, ?2, 'ready', ?3, ?4, 'repo', ?5, ?6, ?7, ?8, ?9, ?10)",
        {graph_revision, source_revision, request.summary, now,
         static_cast<int64_t>(request.nodes.size()), static_cast<int64_t>(request.edges.size()),
         static_cast<int64_t>(request.modules.size()), count_symbols(request.nodes), artifact_path,
         hash}));
    QUOR_CHECK(persist_normalized_repo_graph_rows(tx, root, graph_revision, request.modules,
                                                  request.nodes, request.edges));
    QUOR_CHECK(tx.execute(
        "INSERT INTO repo_graph_events (target_id, graph_revision, source_revision, event_type, "
        "source_digest, recorded_at) VALUES (?1, ?2, ?3, 'graph-persisted', ?4, ?5)",
        {target_id, graph_revision, source_revision, hash, now}));
    QUOR_CHECK(tx.commit());
  }
  return get_repo_graph(root_text);
}

}  // namespace quor::db
