#include "daemon/router.h"

namespace quor::daemon {

void add_base_routes(std::vector<Route>& routes) { (void)routes; }

}  // namespace quor::daemon
