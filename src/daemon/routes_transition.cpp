/*
 * Appends the open-target and execution-state transition routes. Each reads its request record
 * from the body and forwards it whole to the matching db operation.
 */
#include "daemon/router.h"
#include "db/transitions.h"

namespace quor::daemon {

void add_transition_routes(std::vector<Route>& routes) {
  routes.push_back(body_route<OpenTargetRequest>(
      "/open-target", [](const OpenTargetRequest& r) { return db::open_target(r); }));
  routes.push_back(body_route<TransitionExecutionStateRequest>(
      "/transition-execution-state",
      [](const TransitionExecutionStateRequest& r) { return db::transition_execution_state(r); }));
}

}  // namespace quor::daemon
