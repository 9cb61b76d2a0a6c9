#include "daemon/router.h"

namespace quor::daemon {

std::vector<Route> build_routes() {
  std::vector<Route> routes;
  add_base_routes(routes);
  add_snapshot_routes(routes);
  add_transition_routes(routes);
  add_output_routes(routes);
  add_graph_routes(routes);
  add_pack_routes(routes);
  return routes;
}

}  // namespace quor::daemon
