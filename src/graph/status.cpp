/*
 * Builds a target's graph status by comparing the newest repo_graph_revisions row with the
 * target's current runtime revision, then adding alias counts and file checks.
 * get_repo_graph_status opens and registers the target, reads the latest revision row, and hands
 * both to repo_graph_status_from_revision, which needs the target id from registration. Staleness
 * comes from the event types recorded after the source revision, not from the revision gap alone.
 * Alias counts come from one index walk when it succeeds, otherwise from two COUNT queries, and
 * neither path fails the status.
 */
#include "graph/status.h"

#include <sys/stat.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/registration.h"
#include "db/state_rows.h"
#include "store/schema.h"
#include "store/target_root.h"

namespace quor::db {
namespace {

// Follows symbolic links; anything that cannot be inspected counts as absent.
bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  // On overflow the result clamps: subtracting a negative b overflows upward, giving the maximum;
  // a positive b gives the minimum. For example, a - (-1) with a at the maximum returns the
  // maximum.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// A failing count reads as 0.
int64_t count_or_zero(Connection& conn, const char* sql, int64_t graph_revision) {
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->bind_all({graph_revision})) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto n = stmt->get_int64(0);
  return n ? *n : 0;
}

struct AliasCounts {
  int64_t aliases = 0;
  int64_t ambiguous = 0;
};

// A column's value as SQL compares it under BINARY: its storage class and its bytes.
struct KeyValue {
  int type = SQLITE_NULL;
  std::string_view bytes;
  // The defaulted comparison checks storage class and bytes, so a TEXT and a BLOB with equal bytes
  // differ, as they do under BINARY.
  bool operator==(const KeyValue&) const = default;
};

// Through the column's value: one call into the statement, then none that locks.
KeyValue column_key(sqlite3_stmt* stmt, int col) {
  sqlite3_value* value = sqlite3_column_value(stmt, col);
  KeyValue v{sqlite3_value_type(value), {}};
  const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
  const auto n = static_cast<size_t>(sqlite3_value_bytes(value));
  // A zero-length value can give a null pointer; it stays an empty view. The view points into the
  // statement's memory and lapses when the statement steps or resets, which is why previous is
  // copied into a string.
  if (p != nullptr) v.bytes = std::string_view(p, n);
  return v;
}

struct ValueFree {
  void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};

// Both counts from one narrow pass per kind over the key's index, comparing each value with
// the one before. A key that is NULL or a number, where the statements' grouping compares
// otherwise, and any failure give none.
std::optional<AliasCounts> scan_alias_counts(Connection& conn, int64_t graph_revision) {
  // All three statements are prepared and bound before the walk; ?2 starts as NULL and is rebound
  // per kind after each reset, while ?1 keeps the revision.
  auto first = conn.prepare(kFirstAliasKindSql);
  auto next = conn.prepare(kNextAliasKindSql);
  auto values = conn.prepare(kAliasValuesOfKindSql);
  if (!first || !next || !values || !first->bind_all({graph_revision}) ||
      !next->bind_all({graph_revision, nullptr}) || !values->bind_all({graph_revision, nullptr})) {
    return std::nullopt;
  }
  AliasCounts counts;
  std::string previous;  // the value before, kept across steps
  // Starts on the first-kind statement; after each kind it switches to the next-kind statement
  // bound to that kind, so each pass seeks the kind strictly greater, until a step finds none.
  sqlite3_stmt* kind_stmt = first->handle();
  for (;;) {
    int rc = sqlite3_step(kind_stmt);
    if (rc == SQLITE_DONE) return counts;
    if (rc != SQLITE_ROW || sqlite3_column_type(kind_stmt, 0) == SQLITE_NULL) return std::nullopt;
    // The kind is bound as it is stored, blob or text, so that it names its own rows.
    const std::unique_ptr<sqlite3_value, ValueFree> kind(
        sqlite3_value_dup(sqlite3_column_value(kind_stmt, 0)));
    // The copy outlives the kind statement's row: when kind_stmt is the next-kind statement, it is
    // reset below before being rebound with this same kind.
    if (kind == nullptr) return std::nullopt;
    sqlite3_stmt* raw = values->handle();
    sqlite3_reset(raw);
    if (sqlite3_bind_value(raw, 2, kind.get()) != SQLITE_OK) return std::nullopt;
    int previous_type = SQLITE_NULL;
    int64_t group_rows = 0;
    // Values arrive sorted, so equal ones are adjacent. For values a, a, b: first a starts a
    // group, second a makes it 2 and counts one ambiguity, b starts anew; aliases 3, ambiguous 1.
    // A third a adds no further ambiguity.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      ++counts.aliases;
      const KeyValue value = column_key(raw, 0);
      // GROUP BY compares numbers by value rather than bytes, so a numeric or NULL value abandons
      // the walk for the COUNT queries.
      if (value.type != SQLITE_TEXT && value.type != SQLITE_BLOB) return std::nullopt;
      if (group_rows > 0 && value == KeyValue{previous_type, previous}) {
        if (++group_rows == 2) ++counts.ambiguous;
        continue;
      }
      previous_type = value.type;
      previous.assign(value.bytes);
      group_rows = 1;
    }
    // A mid-walk error drops the partial counts; the fallback counts from scratch.
    if (rc != SQLITE_DONE) return std::nullopt;
    sqlite3_stmt* following = next->handle();
    sqlite3_reset(following);
    if (sqlite3_bind_value(following, 2, kind.get()) != SQLITE_OK) return std::nullopt;
    kind_stmt = following;
  }
}

// One scan for both counts; when it fails, each count on its own, a failing one as 0.
AliasCounts alias_counts(Connection& conn, int64_t graph_revision) {
  if (auto counts = scan_alias_counts(conn, graph_revision)) return *counts;
  return {count_or_zero(conn, kAliasCountSql, graph_revision),
          count_or_zero(conn, kAliasAmbiguityCountSql, graph_revision)};
}

// Columns follow kLatestGraphRevisionSql. No row means no revision was ever built and gives no
// value rather than an error.
Result<std::optional<StoredNormalizedRepoGraphStatus>> read_latest(Connection& conn) {
  QUOR_TRY(auto stmt, conn.prepare(kLatestGraphRevisionSql));
  QUOR_TRY(bool has_row, stmt.step());
  if (!has_row) return std::nullopt;
  StoredNormalizedRepoGraphStatus s;
  QUOR_TRY(s.graph_revision, stmt.get_int64(0));
  QUOR_TRY(s.source_runtime_revision, stmt.get_int64(1));
  QUOR_TRY(s.status, stmt.get_text(2));
  QUOR_TRY(s.created_at, stmt.get_text(3));
  QUOR_TRY(s.graph_kind, stmt.get_text(4));
  QUOR_TRY(s.node_count, stmt.get_int64(5));
  QUOR_TRY(s.edge_count, stmt.get_int64(6));
  QUOR_TRY(s.module_count, stmt.get_int64(7));
  QUOR_TRY(s.symbol_count, stmt.get_int64(8));
  QUOR_TRY(s.artifact_path, stmt.get_optional_text(9));
  QUOR_TRY(s.compatibility_hash, stmt.get_optional_text(10));
  s.source_digest = s.compatibility_hash.value_or("");
  return s;
}

}  // namespace

std::string graph_authority_path(const std::filesystem::path& root) {
  return lossy_path_text(runtime_db_path(root));
}

Result<std::optional<StoredNormalizedRepoGraphStatus>> load_normalized_repo_graph_status(
    Connection& conn) {
  return with_context("failed to load normalized repo graph status", read_latest(conn));
}

Result<bool> is_graph_stale(Connection& conn, int64_t target_id, int64_t source_revision,
                            int64_t current_revision) {
  // A source revision at or past the current one skips the query. Example: source 7, current 9,
  // events "repo-graph-built" at 8 and another type at 9 give true; only built events give false.
  if (source_revision >= current_revision) return false;
  QUOR_TRY(auto stmt, conn.prepare(kEventTypesAfterSql));
  QUOR_CHECK(stmt.bind_all({target_id, source_revision}));
  for (;;) {
    QUOR_TRY(bool has_row, stmt.step());
    if (!has_row) return false;
    QUOR_TRY(std::string type, stmt.get_text(0));
    if (type != kGraphBuiltEventType) return true;
  }
}

Result<RepoGraphStatus> repo_graph_status_from_revision(
    Connection& conn, const std::filesystem::path& root, int64_t target_id,
    const std::optional<StoredNormalizedRepoGraphStatus>& stored) {
  int64_t current = 0;
  // Without a state row current stays 0, so a missing graph reports drift 0 and, for a
  // non-negative source revision, the staleness test returns false at once.
  if (auto state = load_state_row(conn, target_id)) current = state->revision;

  RepoGraphStatus out;
  out.target_root = lossy_path_text(root);
  out.graph_authority_path = graph_authority_path(root);
  out.graph_authority_kind = "runtime-sqlite-normalized";
  out.alias_authority_kind = "runtime-sqlite-normalized-aliases";
  out.explicit_alias_source_path = std::string(kExplicitAliasSourcePath);
  out.explicit_alias_source_available = path_exists(root / kExplicitAliasSourcePath);
  out.compatibility_artifacts = std::nullopt;

  if (!stored) {
    out.ready = false;
    out.status = "missing";
    out.freshness = "missing";
    // With no graph built, the whole current revision counts as drift.
    out.runtime_revision_drift = current;
    out.stale = true;
    return out;
  }

  QUOR_TRY(bool stale, is_graph_stale(conn, target_id, stored->source_runtime_revision, current));
  out.stale = stale;
  // Ready needs the stored status "ready" and no staleness; freshness follows ready, so a
  // non-stale graph whose status is not "ready" still reads "stale".
  out.ready = stored->status == "ready" && !stale;
  out.status = stored->status;
  out.freshness = out.ready ? "fresh" : "stale";
  out.graph_revision = stored->graph_revision;
  out.source_revision = stored->source_runtime_revision;
  out.source_runtime_revision = stored->source_runtime_revision;
  // Saturating so a far-apart pair of revisions cannot overflow.
  out.runtime_revision_drift = saturating_sub(current, stored->source_runtime_revision);
  out.generated_at = stored->created_at;
  out.source_kind = stored->graph_kind;
  out.source_digest = stored->source_digest;
  out.node_count = stored->node_count;
  out.edge_count = stored->edge_count;
  out.module_count = stored->module_count;
  out.symbol_count = stored->symbol_count;
  // Never fails: a failed walk and failed fallback counts both read as 0.
  const AliasCounts counts = alias_counts(conn, stored->graph_revision);
  out.alias_count = counts.aliases;
  out.alias_ambiguity_count = counts.ambiguous;
  out.artifact_path = stored->artifact_path;
  out.compatibility_hash = stored->compatibility_hash;
  // Needs both a stored path and a file at that path under the root.
  out.compatibility_export_ready =
      stored->artifact_path && path_exists(root / *stored->artifact_path);
  // Set only from whether a hash is stored, without checking it against the artifact.
  out.compatibility_in_sync = stored->compatibility_hash.has_value();
  return out;
}

Result<RepoGraphStatus> get_repo_graph_status(std::string_view target_root) {
  QUOR_TRY(auto root, normalize_target_root(target_root));
  QUOR_TRY(auto conn, open_connection(root));
  // The target id from registration selects the state row and the events used for staleness.
  QUOR_TRY(int64_t target_id,
           ensure_initialized(conn, root, std::nullopt, std::nullopt, std::nullopt));
  QUOR_TRY(auto stored, load_normalized_repo_graph_status(conn));
  return repo_graph_status_from_revision(conn, root, target_id, stored);
}

}  // namespace quor::db
