// Aliases of a graph revision: derived from modules and nodes, plus the repository's
// explicit alias file, and the writer of every row of a new revision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/graph_records.h"
#include "store/sqlite.h"

namespace quor::db {

struct AliasCandidate {
  std::string alias_kind;
  std::string alias_value;  // kept untrimmed
  int64_t confidence = 0;
  std::string source;
  std::optional<std::string> canonical_module_id;  // explicit aliases only
};

AliasCandidate alias(std::string_view kind, std::string_view value, int64_t confidence,
                     std::string_view source);

// Trimmed, the part after the last "/", "-" and "_" deleted, Unicode default lowercase.
std::string normalize_module_alias(std::string_view text);

// Drops blank values and repeats of (kind, value); keeps the first, in order.
std::vector<AliasCandidate> dedupe_aliases(std::vector<AliasCandidate> candidates);

// The candidates of one module or node, before deduplication, in writing order.
std::vector<AliasCandidate> module_aliases(const RepoGraphModule& module);
std::vector<AliasCandidate> node_aliases(const RepoGraphNode& node);

// The explicit aliases of <root>/.agent/context/graph-aliases.json, deduplicated; none
// when the path cannot be inspected. "failed to read {path}" when it cannot be read or
// parsed.
Result<std::vector<AliasCandidate>> read_explicit_aliases(const std::filesystem::path& root);

// Writes the aliases, then the module, node and edge rows of `graph_revision` inside the
// open transaction. A repeated module, node or edge id fails with SQLite's constraint
// message; the caller rolls back.
Status persist_normalized_repo_graph_rows(Transaction& tx, const std::filesystem::path& root,
                                          int64_t graph_revision,
                                          const std::vector<RepoGraphModule>& modules,
                                          const std::vector<RepoGraphNode>& nodes,
                                          const std::vector<RepoGraphEdge>& edges);

}  // namespace quor::db
