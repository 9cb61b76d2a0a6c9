/*
 * Adds the two routes that need no request body and no store: a liveness answer that carries the
 * process id, and the runtime identity read from shared state.
 */
#include <unistd.h>

#include "daemon/queries.h"
#include "daemon/router.h"

namespace quor::daemon {

namespace {

Reply health(const RequestInput&) {
  return json_reply(json::write_direct(HealthResponse{true, static_cast<uint32_t>(::getpid())}));
}

Reply runtime_identity(const RequestInput& in) {
  return json_reply(json::write_direct(in.state->identity));
}

}  // namespace

void add_base_routes(std::vector<Route>& routes) {
  routes.push_back(Route{Method::kGet, "/health", Input::kNone, health});
  routes.push_back(Route{Method::kGet, "/runtime-identity", Input::kState, runtime_identity});
}

}  // namespace quor::daemon
