// The store operations the benchmark tools call, referenced weakly: the operations
// land one at a time, and one that is not linked yet is reported as not yet available
// instead of breaking the build. Declarations repeat the store's own; where its header
// exists it is included too, so a signature that drifts fails to compile here.
#pragma once

#include <string_view>

#if __has_include("models/json_record_impl.h") && \
                  __has_include(                  \
                      "models/requests.h") &&     \
                      __has_include("models/answers.h") && __has_include("models/graph_records.h")
#define QUOR_BENCH_HAVE_RECORDS 1

#include "models/answers.h"
#include "models/error.h"
#include "models/graph_records.h"
#include "models/json_record.h"
#include "models/requests.h"

#if __has_include("db/snapshot.h")
#include "db/snapshot.h"
#endif
#if __has_include("db/transitions.h")
#include "db/transitions.h"
#endif
#if __has_include("db/packs.h")
#include "db/packs.h"
#endif
#if __has_include("db/derived_outputs.h")
#include "db/derived_outputs.h"
#endif
#if __has_include("graph/persist.h")
#include "graph/persist.h"
#endif
#if __has_include("graph/status.h")
#include "graph/status.h"
#endif
#if __has_include("graph/query.h")
#include "graph/query.h"
#endif

namespace quor::db {
[[gnu::weak]] Result<RuntimeSnapshot> get_runtime_snapshot(std::string_view target_root);
[[gnu::weak]] Result<ExecutionEventList> list_execution_events(
    const ListExecutionEventsQuery& query);
[[gnu::weak]] Result<RuntimeSnapshot> open_target(const OpenTargetRequest& request);
[[gnu::weak]] Result<RuntimeSnapshot> transition_execution_state(
    const TransitionExecutionStateRequest& request);
[[gnu::weak]] Result<RuntimeSnapshot> set_repo_pack_selection(
    const SetRepoPackSelectionRequest& request);
[[gnu::weak]] Result<RuntimeSnapshot> materialize_derived_outputs(
    const MaterializeDerivedOutputsRequest& request);
[[gnu::weak]] Result<RepoGraphSnapshot> persist_repo_graph(const PersistRepoGraphRequest& request);
[[gnu::weak]] Result<RepoGraphStatus> get_repo_graph_status(std::string_view target_root);
[[gnu::weak]] Result<RepoGraphNodeResult> query_repo_graph_node(const RepoGraphQuery& query);
[[gnu::weak]] Result<RepoGraphNodeResult> query_repo_graph_file(const RepoGraphQuery& query);
[[gnu::weak]] Result<RepoGraphNodeResult> query_repo_graph_module(const RepoGraphQuery& query);
[[gnu::weak]] Result<RepoGraphNodeResult> query_repo_graph_symbol(const RepoGraphQuery& query);
[[gnu::weak]] Result<RepoGraphNodeResult> query_repo_graph_neighbors(const RepoGraphQuery& query);
[[gnu::weak]] Result<RepoGraphNodeResult> query_repo_graph_impact(const RepoGraphQuery& query);
}  // namespace quor::db

namespace quor::bench {

// True when the weakly referenced operation was linked in.
template <class F>
bool linked(F* op) {
  return op != nullptr;
}

}  // namespace quor::bench

#endif
