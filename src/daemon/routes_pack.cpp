#include "daemon/router.h"

namespace quor::daemon {

void add_pack_routes(std::vector<Route>& routes) { (void)routes; }

}  // namespace quor::daemon
