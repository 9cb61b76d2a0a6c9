/*
 * Appends the pack-selection routes. The status route is a query route that keeps only the target
 * root and asks for the direct form. Set and clear each read their own request record from the
 * body and forward it whole.
 */
#include "daemon/queries.h"
#include "daemon/router.h"
#include "db/packs.h"

namespace quor::daemon {

void add_pack_routes(std::vector<Route>& routes) {
  // The status is the one pack answer written in declaration order.
  routes.push_back(query_route<SnapshotQuery>(
      "/repo-pack/status",
      [](const SnapshotQuery& q) { return db::get_repo_pack_selection_status(q.target_root); },
      Form::kDirect));
  routes.push_back(body_route<SetRepoPackSelectionRequest>(
      "/repo-pack/set",
      [](const SetRepoPackSelectionRequest& r) { return db::set_repo_pack_selection(r); }));
  routes.push_back(body_route<ClearRepoPackSelectionRequest>(
      "/repo-pack/clear",
      [](const ClearRepoPackSelectionRequest& r) { return db::clear_repo_pack_selection(r); }));
}

}  // namespace quor::daemon
