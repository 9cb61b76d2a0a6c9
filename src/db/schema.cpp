#include "db/schema.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "db/repo_files.h"
#include "db/target_root.h"

namespace quor::db {
namespace {

// Runs on each connection before any table is made. It sets the WAL journal, full syncing on
// commit, enforced foreign keys, a 5000 ms busy wait and a checkpoint every 1000 pages.
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA wal_autocheckpoint=1000;";

// Each target has at most one execution_state row and one repo_pack_selection row, keyed by
// target_id. Events, decisions and revision rows are unique per (target_id, revision). The graph
// tables are keyed by graph_revision and carry no target column.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS repo_targets (
  id INTEGER PRIMARY KEY,
  canonical_root TEXT UNIQUE NOT NULL,
  root_label TEXT NOT NULL,
  project_type TEXT,
  profile_name TEXT,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS execution_events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  target_id INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  operation_id TEXT,
  lifecycle TEXT NOT NULL,
  task TEXT,
  source_command TEXT,
  reason TEXT,
  next_command TEXT,
  blocked_by_json TEXT NOT NULL,
  artifacts_json TEXT NOT NULL,
  actor TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  FOREIGN KEY(target_id) REFERENCES repo_targets(id),
  UNIQUE(target_id, revision)
);
CREATE TABLE IF NOT EXISTS execution_state (
  target_id INTEGER PRIMARY KEY,
  revision INTEGER NOT NULL,
  operation_id TEXT,
  task TEXT,
  source_command TEXT,
  lifecycle TEXT NOT NULL,
  reason TEXT,
  next_command TEXT,
  blocked_by_json TEXT NOT NULL,
  artifacts_json TEXT NOT NULL,
  last_event_id INTEGER,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(target_id) REFERENCES repo_targets(id),
  FOREIGN KEY(last_event_id) REFERENCES execution_events(event_id)
);
CREATE TABLE IF NOT EXISTS decision_state (
  target_id INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  current_step_id TEXT NOT NULL,
  current_step_label TEXT NOT NULL,
  current_step_status TEXT NOT NULL,
  next_command TEXT,
  readiness_label TEXT NOT NULL,
  readiness_tone TEXT NOT NULL,
  readiness_detail TEXT NOT NULL,
  next_action_json TEXT NOT NULL,
  recovery_json TEXT,
  decision_source TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(target_id, revision),
  FOREIGN KEY(target_id) REFERENCES repo_targets(id)
);
CREATE TABLE IF NOT EXISTS state_revisions (
  target_id INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  change_kind TEXT NOT NULL,
  trigger_command TEXT,
  state_digest TEXT NOT NULL,
  compatibility_dirty INTEGER NOT NULL,
  recorded_at TEXT NOT NULL,
  PRIMARY KEY(target_id, revision),
  FOREIGN KEY(target_id) REFERENCES repo_targets(id)
);
CREATE TABLE IF NOT EXISTS derived_outputs (
  target_id INTEGER NOT NULL,
  output_name TEXT NOT NULL,
  path TEXT NOT NULL,
  source_revision INTEGER,
  freshness TEXT NOT NULL,
  generated_at TEXT,
  invalidated_at TEXT,
  last_error TEXT,
  PRIMARY KEY(target_id, output_name),
  FOREIGN KEY(target_id) REFERENCES repo_targets(id)
);
CREATE TABLE IF NOT EXISTS repo_graph_events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  target_id INTEGER NOT NULL,
  graph_revision INTEGER NOT NULL,
  source_revision INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  source_digest TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  FOREIGN KEY(target_id) REFERENCES repo_targets(id)
);
CREATE TABLE IF NOT EXISTS repo_graph_revisions (
  graph_revision INTEGER PRIMARY KEY,
  source_runtime_revision INTEGER NOT NULL,
  status TEXT NOT NULL,
  summary TEXT,
  created_at TEXT NOT NULL,
  graph_kind TEXT NOT NULL DEFAULT 'repo',
  node_count INTEGER NOT NULL DEFAULT 0,
  edge_count INTEGER NOT NULL DEFAULT 0,
  module_count INTEGER NOT NULL DEFAULT 0,
  symbol_count INTEGER NOT NULL DEFAULT 0,
  artifact_path TEXT,
  compatibility_hash TEXT
);
CREATE TABLE IF NOT EXISTS repo_graph_nodes (
  graph_revision INTEGER NOT NULL,
  node_id TEXT NOT NULL,
  node_kind TEXT NOT NULL,
  path TEXT,
  module_id TEXT,
  symbol TEXT,
  display_label TEXT NOT NULL,
  language TEXT,
  attributes_json TEXT NOT NULL,
  PRIMARY KEY(graph_revision, node_id),
  FOREIGN KEY(graph_revision) REFERENCES repo_graph_revisions(graph_revision)
);
CREATE TABLE IF NOT EXISTS repo_graph_edges (
  graph_revision INTEGER NOT NULL,
  edge_id TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  edge_kind TEXT NOT NULL,
  weight REAL,
  evidence_json TEXT NOT NULL,
  PRIMARY KEY(graph_revision, edge_id),
  FOREIGN KEY(graph_revision) REFERENCES repo_graph_revisions(graph_revision)
);
CREATE TABLE IF NOT EXISTS repo_graph_modules (
  graph_revision INTEGER NOT NULL,
  module_id TEXT NOT NULL,
  display_label TEXT NOT NULL,
  summary TEXT,
  attributes_json TEXT NOT NULL,
  PRIMARY KEY(graph_revision, module_id),
  FOREIGN KEY(graph_revision) REFERENCES repo_graph_revisions(graph_revision)
);
CREATE TABLE IF NOT EXISTS repo_graph_query_log (
  id INTEGER PRIMARY KEY,
  graph_revision INTEGER NOT NULL,
  query_kind TEXT NOT NULL,
  query_value TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY(graph_revision) REFERENCES repo_graph_revisions(graph_revision)
);
CREATE TABLE IF NOT EXISTS repo_graph_aliases (
  graph_revision INTEGER NOT NULL,
  alias_kind TEXT NOT NULL,
  alias_value TEXT NOT NULL,
  canonical_node_id TEXT NOT NULL,
  canonical_module_id TEXT,
  confidence INTEGER NOT NULL,
  source TEXT NOT NULL,
  PRIMARY KEY(graph_revision, alias_kind, alias_value, canonical_node_id),
  FOREIGN KEY(graph_revision) REFERENCES repo_graph_revisions(graph_revision)
);
CREATE TABLE IF NOT EXISTS repo_pack_selection (
  target_id INTEGER PRIMARY KEY,
  selected_pack_id TEXT NOT NULL,
  selection_source TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(target_id) REFERENCES repo_targets(id)
);
)sql";

// Earlier store versions kept a table of this name; nothing uses it any more.
constexpr const char* kDropObsolete = "DROP TABLE IF EXISTS repo_graph_state;";

// Only the graph tables are indexed, each by graph_revision followed by the column a lookup
// filters on. The other tables rely on their primary keys and unique constraints.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_repo_graph_revisions_latest
  ON repo_graph_revisions(graph_revision DESC);
CREATE INDEX IF NOT EXISTS idx_repo_graph_nodes_kind ON repo_graph_nodes(graph_revision, node_kind);
CREATE INDEX IF NOT EXISTS idx_repo_graph_nodes_path ON repo_graph_nodes(graph_revision, path);
CREATE INDEX IF NOT EXISTS idx_repo_graph_nodes_module
  ON repo_graph_nodes(graph_revision, module_id);
CREATE INDEX IF NOT EXISTS idx_repo_graph_nodes_symbol ON repo_graph_nodes(graph_revision, symbol);
CREATE INDEX IF NOT EXISTS idx_repo_graph_edges_from
  ON repo_graph_edges(graph_revision, from_node_id);
CREATE INDEX IF NOT EXISTS idx_repo_graph_edges_to ON repo_graph_edges(graph_revision, to_node_id);
CREATE INDEX IF NOT EXISTS idx_repo_graph_edges_kind ON repo_graph_edges(graph_revision, edge_kind);
CREATE INDEX IF NOT EXISTS idx_repo_graph_aliases_value
  ON repo_graph_aliases(graph_revision, alias_value);
CREATE INDEX IF NOT EXISTS idx_repo_graph_aliases_kind
  ON repo_graph_aliases(graph_revision, alias_kind);
CREATE INDEX IF NOT EXISTS idx_repo_graph_aliases_module
  ON repo_graph_aliases(graph_revision, canonical_module_id);
)sql";

// The longest text or row SQLite may make: twice the request body limit, so a state
// that merges what two of the largest requests brought still fits.
constexpr int kValueLengthLimit = static_cast<int>(2 * kRepoFileLimit);

Result<Connection> open_database(const std::filesystem::path& file) {
  // Example: a relative root spelt "file:x" gives "file:x/.agent/state/runtime.sqlite3", which
  // becomes "./file:x/.agent/state/runtime.sqlite3".
  std::string native = file.native();
  // With URI names on, a relative root spelt "file:..." would be read as a URI and open
  // some other file; "./" keeps it the plain path whose directory was just created.
  if (native.starts_with("file:")) native.insert(0, "./");
  // SQLITE_OPEN_NOMUTEX needs a library built for threads. A single-threaded build cannot be used
  // from more than one thread at all, so it is refused up front.
  if (sqlite3_threadsafe() == 0) return fail("SQLite library is built single-threaded");
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX |
                    // A planted link would have the schema written into whatever file it names.
                    SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // SQLite hands back a handle even when the open fails
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so the text comes from the
    // result code alone.
    if (raw == nullptr) return fail(sqlite3_errstr(rc));
    return std::unexpected(sqlite_error(raw));
  }
  // Extended codes are what set_up_pragmas masks down to the primary code.
  if (sqlite3_extended_result_codes(raw, 1) != SQLITE_OK) return std::unexpected(sqlite_error(raw));
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(sqlite_error(raw));
  // The file may come with a cloned repository. The store creates no trigger and no
  // view, so none that it holds may run; nothing from its schema is trusted, no SQL
  // may corrupt it, and no value may grow past what requests can store.
  for (const auto& [option, value] :
       {std::pair{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, std::pair{SQLITE_DBCONFIG_ENABLE_VIEW, 0},
        std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}}) {
    // If the library refuses any option, the open fails rather than continuing with a looser
    // setting.
    if (sqlite3_db_config(raw, option, value, nullptr) != SQLITE_OK) {
      return std::unexpected(sqlite_error(raw));
    }
  }
  // Caps any single text, blob or row at kValueLengthLimit bytes for this connection; the call's
  // return value is the previous limit.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kValueLengthLimit);
  return conn;
}

// Switching a new file to WAL needs its exclusive lock. When two first connections
// meet there, SQLite answers one of them "database is locked" at once instead of
// waiting, since waiting could deadlock; the statement is tried again until the busy
// timeout would have run out.
Status set_up_pragmas(Connection& conn) {
  // 5000 attempts with a pause of at least 1 ms each cover about the 5000 ms busy timeout set on
  // the connection.
  constexpr auto kPause = std::chrono::milliseconds(1);
  constexpr int kAttempts = 5000;
  for (int attempt = 1;; ++attempt) {
    Status done = conn.exec_batch(kPragmas);
    // Masking with 0xff turns an extended code such as SQLITE_BUSY_SNAPSHOT into SQLITE_BUSY, so
    // every busy variant is retried. Success, any other error or the last attempt ends the loop
    // with that result.
    if (done || attempt == kAttempts ||
        (sqlite3_extended_errcode(conn.handle()) & 0xff) != SQLITE_BUSY) {
      return done;
    }
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

// Example: root "/repo" gives "/repo/.agent/state/runtime.sqlite3". The root passes through its
// lossy UTF-8 text first, so invalid byte sequences are replaced before the path is built.
std::filesystem::path runtime_db_path(const std::filesystem::path& root) {
  return std::filesystem::path(lossy_path_text(root)) / ".agent" / "state" / "runtime.sqlite3";
}

Result<Connection> open_connection(const std::filesystem::path& root) {
  const std::filesystem::path file = runtime_db_path(root);
  // The directory must exist before SQLite is asked to create the file inside it.
  QUOR_CHECK(with_context("failed to create " + lossy_path_text(file.parent_path()),
                          create_state_dir(file.parent_path())));
  QUOR_TRY(Connection conn,
           with_context("failed to open runtime database at " + lossy_path_text(file),
                        open_database(file)));
  QUOR_CHECK(set_up_pragmas(conn));
  QUOR_CHECK(conn.exec_batch(kTables));
  // The obsolete table is dropped only after the current tables exist and before the indexes are
  // built.
  QUOR_CHECK(conn.exec_batch(kDropObsolete));
  QUOR_CHECK(conn.exec_batch(kIndexes));
  return conn;
}

}  // namespace quor::db
