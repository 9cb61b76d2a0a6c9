// The graph snapshot: the status plus the nodes, edges and modules of the latest revision.
#pragma once

#include <string_view>

#include "models/error.h"
#include "models/graph_records.h"

namespace quor::db {

// Lists are cut at their limits (5000 nodes, 10000 edges); the status counts stay whole.
Result<RepoGraphSnapshot> get_repo_graph(std::string_view target_root);

}  // namespace quor::db
