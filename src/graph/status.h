// The graph status of a target: its latest graph revision against its runtime revision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/error.h"
#include "models/graph_records.h"
#include "store/sqlite.h"

namespace quor::db {

inline constexpr std::string_view kExplicitAliasSourcePath = ".agent/context/graph-aliases.json";
inline constexpr std::string_view kGraphBuiltEventType = "repo-graph-built";

// The status reads: the latest revision row, the event types after the source revision
// (?1 target id, ?2 source revision) and the two alias counts (?1 graph revision).
inline constexpr const char* kLatestGraphRevisionSql =
    "SELECT graph_revision, source_runtime_revision, status, created_at, graph_kind, node_count, "
    "edge_count, module_count, symbol_count, artifact_path, compatibility_hash "
    "FROM repo_graph_revisions ORDER BY graph_revision DESC LIMIT 1";
inline constexpr const char* kEventTypesAfterSql =
    "SELECT event_type FROM execution_events WHERE target_id = ?1 AND revision > ?2 "
    "ORDER BY revision ASC";
inline constexpr const char* kAliasCountSql =
    "SELECT COUNT(*) FROM repo_graph_aliases WHERE graph_revision = ?1";
inline constexpr const char* kAliasAmbiguityCountSql =
    "SELECT COUNT(*) FROM (SELECT 1 FROM repo_graph_aliases WHERE graph_revision = ?1 "
    "GROUP BY alias_kind, alias_value HAVING COUNT(DISTINCT canonical_node_id) > 1)";
// The alias kinds of a revision, each found by one seek on the primary-key index
// (graph_revision, alias_kind, alias_value, canonical_node_id): the first, then the next
// after the one before (?2). Then the values of each kind (?2) in the index's order: the
// rows of one (kind, value) pair are adjacent, and the key makes their node ids distinct,
// so a pair with two rows names two nodes.
inline constexpr const char* kFirstAliasKindSql =
    "SELECT alias_kind FROM repo_graph_aliases WHERE graph_revision = ?1 "
    "ORDER BY alias_kind LIMIT 1";
inline constexpr const char* kNextAliasKindSql =
    "SELECT alias_kind FROM repo_graph_aliases WHERE graph_revision = ?1 AND alias_kind > ?2 "
    "ORDER BY alias_kind LIMIT 1";
inline constexpr const char* kAliasValuesOfKindSql =
    "SELECT alias_value FROM repo_graph_aliases WHERE graph_revision = ?1 AND alias_kind = ?2 "
    "ORDER BY alias_value";

// The latest repo_graph_revisions row.
struct StoredNormalizedRepoGraphStatus {
  int64_t graph_revision = 0;
  int64_t source_runtime_revision = 0;
  std::string status;
  std::string created_at;
  std::string graph_kind;
  int64_t node_count = 0;
  int64_t edge_count = 0;
  int64_t module_count = 0;
  int64_t symbol_count = 0;
  std::optional<std::string> artifact_path;
  std::optional<std::string> compatibility_hash;
  std::string source_digest;  // the compatibility hash, "" when none is stored
};

// Normalises the root, opens and registers the target, then builds the status.
Result<RepoGraphStatus> get_repo_graph_status(std::string_view target_root);

// No row gives no value; any other failure: "failed to load normalized repo graph status".
Result<std::optional<StoredNormalizedRepoGraphStatus>> load_normalized_repo_graph_status(
    Connection& conn);

// Fails only when the staleness test fails.
Result<RepoGraphStatus> repo_graph_status_from_revision(
    Connection& conn, const std::filesystem::path& root, int64_t target_id,
    const std::optional<StoredNormalizedRepoGraphStatus>& stored);

// Stale when an event other than "repo-graph-built" was recorded after the source revision.
Result<bool> is_graph_stale(Connection& conn, int64_t target_id, int64_t source_revision,
                            int64_t current_revision);

// The target's database file path as text.
std::string graph_authority_path(const std::filesystem::path& root);

}  // namespace quor::db
