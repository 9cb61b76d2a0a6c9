// The whole API: one row per method and path, naming the input record and the store
// operation that answers it. Every answer is sorted unless the row says kDirect.
#include <unistd.h>

#include "daemon/router.h"
#include "db/derived_outputs.h"
#include "db/packs.h"
#include "db/snapshot.h"
#include "db/transitions.h"
#include "graph/persist.h"
#include "graph/query.h"
#include "graph/snapshot.h"
#include "graph/status.h"
#include "models/answers.h"
#include "models/graph_records.h"
#include "models/requests.h"

namespace quor::daemon {

namespace {

// Reads nothing from the request and needs no shared state; it answers true with this process's id
// cast to 32 bits, serialized with json::write_direct.
Reply health(const RequestInput&) {
  return json_reply(json::write_direct(HealthResponse{true, static_cast<uint32_t>(::getpid())}));
}

// Its row declares Input::kState, which is the input this handler reads through in.state; it
// answers the identity held there and reads nothing else from the request.
Reply runtime_identity(const RequestInput& in) {
  return json_reply(json::write_direct(in.state->identity));
}

// A store operation that takes the target root alone.
template <auto Op>
auto by_root(const SnapshotQuery& q) {
  // Op is a non-type template argument, so each store operation gets its own instance. Every field
  // of the query except target_root is dropped: by_root<db::get_repo_graph> turns a SnapshotQuery
  // into db::get_repo_graph(q.target_root).
  return Op(q.target_root);
}

}  // namespace

// Several paths share one operation: /repo-graph-status, /repo-graph/status and
// /repo-graph/revision all call get_repo_graph_status, and /repo-graph and /repo-graph/build both
// call persist_repo_graph. /repo-graph has both a query row and a body row.
std::vector<Route> build_routes() {
  using Graph = RepoGraphQuery;
  using Persist = PersistRepoGraphRequest;
  // The session answers kNone and kState rows itself, so a busy target never delays them. It sends
  // every other input kind through StoreWork.
  return {
      {Method::kGet, "/health", Input::kNone, health},
      {Method::kGet, "/runtime-identity", Input::kState, runtime_identity},

      query_route<SnapshotQuery>("/runtime-snapshot", by_root<db::get_runtime_snapshot>),
      query_route<ListExecutionEventsQuery>("/execution-events", db::list_execution_events),

      body_route<OpenTargetRequest>("/open-target", db::open_target),
      body_route<TransitionExecutionStateRequest>("/transition-execution-state",
                                                  db::transition_execution_state),

      body_route<MaterializeDerivedOutputsRequest>("/materialize-derived-outputs",
                                                   db::materialize_derived_outputs),
      body_route<PersistDerivedOutputRequest>("/persist-derived-output",
                                              db::persist_derived_output),
      body_route<RefreshDerivedOutputsRequest>("/refresh-derived-outputs",
                                               db::refresh_derived_outputs),

      query_route<SnapshotQuery>("/repo-graph", by_root<db::get_repo_graph>),
      body_route<Persist>("/repo-graph", db::persist_repo_graph),
      body_route<Persist>("/repo-graph/build", db::persist_repo_graph),
      query_route<SnapshotQuery>("/repo-graph-status", by_root<db::get_repo_graph_status>),
      query_route<SnapshotQuery>("/repo-graph/status", by_root<db::get_repo_graph_status>),
      query_route<SnapshotQuery>("/repo-graph/revision", by_root<db::get_repo_graph_status>),
      query_route<Graph>("/repo-graph/node", db::query_repo_graph_node),
      query_route<Graph>("/repo-graph/file", db::query_repo_graph_file),
      query_route<Graph>("/repo-graph/module", db::query_repo_graph_module),
      query_route<Graph>("/repo-graph/symbol", db::query_repo_graph_symbol),
      query_route<Graph>("/repo-graph/neighbors", db::query_repo_graph_neighbors),
      query_route<Graph>("/repo-graph/impact", db::query_repo_graph_impact),

      // The pack status is the one store answer written in declaration order.
      query_route<SnapshotQuery>("/repo-pack/status", by_root<db::get_repo_pack_selection_status>,
                                 Form::kDirect),
      body_route<SetRepoPackSelectionRequest>("/repo-pack/set", db::set_repo_pack_selection),
      body_route<ClearRepoPackSelectionRequest>("/repo-pack/clear", db::clear_repo_pack_selection),
  };
}

}  // namespace quor::daemon
