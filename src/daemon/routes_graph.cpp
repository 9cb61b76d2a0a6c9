#include "daemon/router.h"

namespace quor::daemon {

void add_graph_routes(std::vector<Route>& routes) { (void)routes; }

}  // namespace quor::daemon
