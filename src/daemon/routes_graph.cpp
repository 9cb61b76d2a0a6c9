#include "daemon/queries.h"
#include "daemon/router.h"
#include "db/graph_persist.h"
#include "db/graph_query.h"
#include "db/graph_snapshot.h"
#include "db/graph_status.h"
#include "models/graph_records.h"

namespace quor::daemon {

// Appends the repository-graph routes. There are reads by target root, persistence of a submitted
// graph, three status paths, and six lookups that each pass the whole RepoGraphQuery to one store
// query.
void add_graph_routes(std::vector<Route>& routes) {
  // The read and status lambdas reduce a SnapshotQuery to its target root, and the persist lambda
  // forwards its request unchanged.
  auto repo_graph = [](const SnapshotQuery& q) { return db::get_repo_graph(q.target_root); };
  auto persist_repo_graph = [](const PersistRepoGraphRequest& r) {
    return db::persist_repo_graph(r);
  };
  auto repo_graph_status = [](const SnapshotQuery& q) {
    return db::get_repo_graph_status(q.target_root);
  };

  routes.push_back(query_route<SnapshotQuery>("/repo-graph", repo_graph));
  // /repo-graph has both a query row and a body row; /repo-graph/build is a second path for the
  // same persist lambda.
  routes.push_back(body_route<PersistRepoGraphRequest>("/repo-graph", persist_repo_graph));
  routes.push_back(body_route<PersistRepoGraphRequest>("/repo-graph/build", persist_repo_graph));
  // All three status paths share one lambda, so /repo-graph/revision returns the same answer as
  // /repo-graph-status and /repo-graph/status.
  routes.push_back(query_route<SnapshotQuery>("/repo-graph-status", repo_graph_status));
  routes.push_back(query_route<SnapshotQuery>("/repo-graph/status", repo_graph_status));
  routes.push_back(query_route<SnapshotQuery>("/repo-graph/revision", repo_graph_status));
  routes.push_back(query_route<RepoGraphQuery>("/repo-graph/node", db::query_repo_graph_node));
  routes.push_back(query_route<RepoGraphQuery>("/repo-graph/file", db::query_repo_graph_file));
  routes.push_back(query_route<RepoGraphQuery>("/repo-graph/module", db::query_repo_graph_module));
  routes.push_back(query_route<RepoGraphQuery>("/repo-graph/symbol", db::query_repo_graph_symbol));
  routes.push_back(
      query_route<RepoGraphQuery>("/repo-graph/neighbors", db::query_repo_graph_neighbors));
  routes.push_back(query_route<RepoGraphQuery>("/repo-graph/impact", db::query_repo_graph_impact));
}

}  // namespace quor::daemon
