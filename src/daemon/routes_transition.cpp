#include "daemon/router.h"

namespace quor::daemon {

void add_transition_routes(std::vector<Route>& routes) { (void)routes; }

}  // namespace quor::daemon
