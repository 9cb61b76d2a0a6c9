// Persisting a whole repository graph as a new graph revision.
#pragma once

#include <string>

#include "models/error.h"
#include "models/graph_records.h"

namespace quor::db {

inline constexpr std::string_view kDefaultGraphArtifactPath = ".agent/context/repo-map.json";

// The compact text {"edges":[...],"modules":[...],"nodes":[...]} of the request's lists,
// every record with all its keys sorted; its SHA-256 is the content hash.
std::string graph_content_text(const PersistRepoGraphRequest& request);
// Lowercase hex SHA-256 of graph_content_text.
std::string graph_content_hash(const PersistRepoGraphRequest& request);

// Writes a new revision unless the latest one has the same hash, the same source revision
// and status "ready"; answers the graph snapshot either way. All rows of a revision are
// written in one immediate transaction: either all exist or none.
Result<RepoGraphSnapshot> persist_repo_graph(const PersistRepoGraphRequest& request);

}  // namespace quor::db
