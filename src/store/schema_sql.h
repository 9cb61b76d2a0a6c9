// The store's schema as the daemon creates it: run on every open, and the reference
// against which a database file that came with a repository is checked.
#pragma once

namespace quor::db {

// Every table uses CREATE TABLE IF NOT EXISTS, so running this on each open keeps existing tables
// and their rows, and leaves alone a same-named table whose columns differ. Per-target rows hang
// off repo_targets(id). execution_state keeps one row per target and points at its latest event.
// execution_events, decision_state and state_revisions allow one row per (target, revision).
// derived_outputs allows one row per (target, output_name). The graph tables are keyed by
// graph_revision, which repo_graph_revisions numbers with no target column. An alias's key
// includes canonical_node_id, so one alias value may map to several nodes. SQLite checks the
// FOREIGN KEY clauses only on connections that turn foreign_keys on.
inline constexpr const char* kTables = R"sql(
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
inline constexpr const char* kDropObsolete = "DROP TABLE IF EXISTS repo_graph_state;";

// These must run after kTables, because CREATE INDEX fails on a table that does not exist. Every
// index but the first leads with graph_revision, so lookups within one revision by kind, path,
// module, symbol, edge endpoint or alias can use them. The first index orders revisions newest
// first. IF NOT EXISTS keeps any index of the same name as it is, even if its columns differ.
inline constexpr const char* kIndexes = R"sql(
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

}  // namespace quor::db
