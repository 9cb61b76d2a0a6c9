/*
 * Appends the two snapshot reads: the runtime snapshot, which uses only the query's target root,
 * and the execution-event list, which receives the whole ListExecutionEventsQuery.
 */
#include "daemon/queries.h"
#include "daemon/router.h"
#include "db/snapshot.h"
#include "models/requests.h"

namespace quor::daemon {

void add_snapshot_routes(std::vector<Route>& routes) {
  routes.push_back(query_route<SnapshotQuery>("/runtime-snapshot", [](const SnapshotQuery& q) {
    return db::get_runtime_snapshot(q.target_root);
  }));
  routes.push_back(query_route<ListExecutionEventsQuery>(
      "/execution-events",
      [](const ListExecutionEventsQuery& q) { return db::list_execution_events(q); }));
}

}  // namespace quor::daemon
