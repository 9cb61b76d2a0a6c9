#include "graph/snapshot.h"

#include "db/registration.h"
#include "graph/rows.h"
#include "graph/status.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {

Result<RepoGraphSnapshot> get_repo_graph(std::string_view target_root) {
  QUOR_TRY(auto root, normalize_target_root(target_root));
  QUOR_TRY(auto conn, open_connection(root));
  QUOR_CHECK(ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));

  RepoGraphSnapshot out;
  QUOR_TRY(out.status, get_repo_graph_status(lossy_path_text(root)));
  if (!out.status.graph_revision) return out;
  // Every list is bound to the revision the status names, even if a newer one lands.
  int64_t revision = *out.status.graph_revision;
  QUOR_TRY(out.nodes, load_repo_graph_nodes(conn, revision));
  QUOR_TRY(out.edges, load_repo_graph_edges(conn, revision));
  QUOR_TRY(out.modules, load_repo_graph_modules(conn, revision));
  return out;
}

}  // namespace quor::db
