/*
 * Appends the three derived-output routes. Each one reads its own request record from the body and
 * passes it unchanged to the db operation of the same name; no lambda here reads or changes a
 * field.
 */
#include "daemon/router.h"
#include "db/derived_outputs.h"
#include "models/requests.h"

namespace quor::daemon {

void add_output_routes(std::vector<Route>& routes) {
  routes.push_back(body_route<MaterializeDerivedOutputsRequest>(
      "/materialize-derived-outputs", [](const MaterializeDerivedOutputsRequest& r) {
        return db::materialize_derived_outputs(r);
      }));
  routes.push_back(body_route<PersistDerivedOutputRequest>(
      "/persist-derived-output",
      [](const PersistDerivedOutputRequest& r) { return db::persist_derived_output(r); }));
  routes.push_back(body_route<RefreshDerivedOutputsRequest>(
      "/refresh-derived-outputs",
      [](const RefreshDerivedOutputsRequest& r) { return db::refresh_derived_outputs(r); }));
}

}  // namespace quor::daemon
