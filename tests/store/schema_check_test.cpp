/*
 * Checks schema_hazard, which reads a store's schema texts and returns a description of a
 * construct it rejects or nullopt, and checks open_connection against stores changed outside the
 * daemon. own_entries builds a fresh store and lists its sqlite_schema texts; each hazard case
 * copies that list, rewrites one entry through entry_of and replaced, appends extra statements and
 * compares the result with the expected text. StoreCheckTest makes a store in its own directory
 * and alters it over a separate SqlFile connection. It then checks the refusal messages, that a
 * refused store keeps its bytes, and that loading an oversized schema stays within a time bound.
 * It also checks that companions or store files that are not regular, or that have a second hard
 * link, are refused.
 */
#include "store/schema_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/vfs.h"
#include "support/clean_bound.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

namespace fs = std::filesystem;
using quor::testing::SqlFile;
using quor::testing::TempDir;

// The schema texts of a store the daemon made itself, in sqlite_schema order.
std::vector<std::string> own_entries() {
  // The store lives only in this TempDir and is gone on return; a failed open is reported here,
  // and the short list then trips the size assertion in the hazard test.
  TempDir dir;
  EXPECT_TRUE(open_connection(dir.path()));
  std::vector<std::string> out;
  // The WHERE keeps out entries with no text, such as SQLite's automatic indexes, so row[0] always
  // holds a value.
  for (const auto& row : quor::testing::sql_rows(
           runtime_db_path(dir.path()),
           "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid")) {
    out.push_back(*row[0]);
  }
  return out;
}

// The entry that defines the table or index `name`.
std::string& entry_of(std::vector<std::string>& entries, const std::string& name) {
  // Matches only the exact prefix the daemon writes, so a name that begins a longer one is not
  // mistaken for it: execution_events must be followed by " (", an index name by a space or
  // newline. A name with no entry throws, failing the case with that name.
  for (auto& e : entries) {
    if (e.starts_with("CREATE TABLE " + name + " (") ||
        e.starts_with("CREATE INDEX " + name + " ") ||
        e.starts_with("CREATE INDEX " + name + "\n")) {
      return e;
    }
  }
  throw std::runtime_error("no entry for " + name);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Replaces the first occurrence only, and throws when the text is absent, so a case whose anchor
  // no longer appears in the daemon's schema fails instead of testing the schema unchanged.
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("'" + from + "' not in " + text);
  return text.replace(at, from.size(), to);
}

// Lower-case keywords, names in double quotes, everything on one line.
std::string respelled(const std::string& text) {
  // Turns each newline and its indent into one space, then wraps a table name after CREATE TABLE,
  // or a lower-case name after an opening parenthesis or comma and a space, in double quotes
  // followed by two spaces, then lowercases everything. Traced: "CREATE TABLE execution_events (\n
  // event_id INTEGER" becomes "create table "execution_events"  ( "event_id"  integer", the prefix
  // the second hazard test looks for. UNIQUE(target_id, revision) gets no quotes, as no space
  // follows its parenthesis.
  std::string out = std::regex_replace(text, std::regex(R"(\n\s*)"), " ");
  out = std::regex_replace(out, std::regex(R"((^CREATE TABLE |[(,] )([a-z_]+) )"), "$1\"$2\"  ");
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One rewrite of the daemon's schema: table names the entry to change, an empty from replaces that
// entry whole with to, added statements go after every daemon entry, and hazard is the exact text
// schema_hazard must return, nullopt where it must find nothing.
struct Case {
  const char* name;
  const char* table;  // the daemon table or index whose text changes, or nullptr
  std::string from, to;
  std::vector<std::string> added;
  std::optional<std::string> hazard;
};

TEST(SchemaHazardTest, WhatComputesOrBendsWritesIsFoundAndNothingElse) {
  // The exact text in the daemon's execution_events entry that cases append to or cut out;
  // replaced throws if it ever stops appearing there.
  const std::string events_unique = ",\n  UNIQUE(target_id, revision)";
  // Rejected cases cover CHECK, non-literal DEFAULT, generated columns, COLLATE, ON CONFLICT,
  // foreign-key actions, lost daemon keys, extra unique keys or NOT NULLs, the store's own indexes
  // on daemon tables, changed affinities, a daemon index name put to other use, virtual or
  // query-made tables, expression and partial indexes, foreign keys into repo_graph_state or
  // daemon tables, and a rewritten sqlite_sequence. Accepted cases say the same thing in other
  // words: literal defaults, NO ACTION, other type names of one affinity, quoted types, SQLite's
  // defaults written out, dropped columns, and objects on tables the daemon never writes.
  const std::vector<Case> cases = {
      {"the daemon's own schema", nullptr, "", "", {}, std::nullopt},
      {"table CHECK",
       "execution_events",
       events_unique,
       events_unique + ",\n  CHECK (length(event_type) > 0)",
       {},
       "table execution_events with a CHECK constraint"},
      {"column CHECK",
       "execution_state",
       "revision INTEGER NOT NULL,",
       "revision INTEGER NOT NULL CHECK (revision >= 0),",
       {},
       "table execution_state with a CHECK constraint"},
      {"DEFAULT expression on an extra column",
       "decision_state",
       "updated_at TEXT NOT NULL,",
       "updated_at TEXT NOT NULL,\n  zz TEXT DEFAULT (instr('a', 'b')),",
       {},
       "table decision_state with a DEFAULT that is not a literal"},
      {"DEFAULT CURRENT_TIMESTAMP",
       "state_revisions",
       "recorded_at TEXT NOT NULL",
       "recorded_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
       {},
       "table state_revisions with a DEFAULT that is not a literal"},
      {"literal DEFAULTs",
       "derived_outputs",
       "last_error TEXT",
       "last_error TEXT DEFAULT NULL,\n  a INTEGER DEFAULT -1, b TEXT DEFAULT 'x', c DEFAULT x'00',"
       " d REAL DEFAULT +1.5e3, e DEFAULT TRUE",
       {},
       std::nullopt},
      {"stored generated column",
       "execution_events",
       "actor TEXT NOT NULL,",
       "actor TEXT NOT NULL,\n  zz TEXT GENERATED ALWAYS AS (upper(event_type)) STORED,",
       {},
       "table execution_events with a generated column"},
      {"virtual generated column",
       "execution_events",
       "actor TEXT NOT NULL,",
       "actor TEXT NOT NULL,\n  zz TEXT AS (upper(actor)),",
       {},
       "table execution_events with a generated column"},
      {"COLLATE on a column",
       "repo_targets",
       "canonical_root TEXT UNIQUE NOT NULL",
       "canonical_root TEXT UNIQUE NOT NULL COLLATE NOCASE",
       {},
       "table repo_targets with a COLLATE clause"},
      {"NOT NULL ON CONFLICT IGNORE",
       "state_revisions",
       "recorded_at TEXT NOT NULL,",
       "recorded_at TEXT NOT NULL,\n  zz INTEGER NOT NULL ON CONFLICT IGNORE,",
       {},
       "table state_revisions with an ON CONFLICT clause"},
      {"UNIQUE ON CONFLICT REPLACE",
       "execution_events",
       events_unique,
       events_unique + " ON CONFLICT REPLACE",
       {},
       "table execution_events with an ON CONFLICT clause"},
      {"foreign-key action",
       "execution_state",
       "REFERENCES execution_events(event_id)",
       "REFERENCES execution_events(event_id) ON DELETE SET NULL",
       {},
       "table execution_state with a foreign-key action"},
      {"foreign keys spelt with NO ACTION",
       "execution_state",
       "REFERENCES execution_events(event_id)",
       "REFERENCES execution_events(event_id) ON DELETE NO ACTION ON UPDATE NO ACTION",
       {},
       std::nullopt},
      {"UNIQUE of the revision removed",
       "execution_events",
       events_unique,
       "",
       {},
       "table execution_events without UNIQUE(target_id, revision)"},
      {"UNIQUE kept by a unique index",
       "execution_events",
       events_unique,
       "",
       {"CREATE UNIQUE INDEX planted ON execution_events(revision, target_id)"},
       std::nullopt},
      {"PRIMARY KEY removed",
       "decision_state",
       "PRIMARY KEY(target_id, revision),",
       "",
       {},
       "table decision_state without PRIMARY KEY(target_id, revision)"},
      {"another PRIMARY KEY",
       "state_revisions",
       "PRIMARY KEY(target_id, revision)",
       "PRIMARY KEY(target_id)",
       {},
       "table state_revisions without PRIMARY KEY(target_id, revision)"},
      {"INT PRIMARY KEY is no rowid",
       "repo_targets",
       "id INTEGER PRIMARY KEY",
       "id INT PRIMARY KEY",
       {},
       "table repo_targets without PRIMARY KEY(id)"},
      {"WITHOUT ROWID",
       "execution_state",
       "event_id)\n)",
       "event_id)\n) WITHOUT ROWID",
       {},
       "table execution_state without PRIMARY KEY(target_id)"},
      {"fewer columns, key columns among them",
       "repo_graph_revisions",
       ",\n  compatibility_hash TEXT",
       "",
       {},
       std::nullopt},
      {"fewer columns: a key column missing is SQLite's to report",
       "decision_state",
       "revision INTEGER NOT NULL,",
       "",
       {},
       std::nullopt},
      {"extra plain columns and a quoted keyword",
       "execution_events",
       "actor TEXT NOT NULL,",
       "actor TEXT NOT NULL, -- CHECK (x) COLLATE\n  \"check\" TEXT, [collate] INTEGER NOT NULL "
       "DEFAULT 0,",
       {},
       std::nullopt},
      // Aliases are written with INSERT OR IGNORE: a key or a NOT NULL of the store's own
      // drops rows without an error.
      {"extra UNIQUE over the table",
       "repo_graph_aliases",
       "PRIMARY KEY(graph_revision, alias_kind, alias_value, canonical_node_id),",
       "PRIMARY KEY(graph_revision, alias_kind, alias_value, canonical_node_id),\n"
       "  UNIQUE(graph_revision, alias_kind),",
       {},
       "table repo_graph_aliases with UNIQUE(graph_revision, alias_kind)"},
      {"UNIQUE on an extra column",
       "repo_graph_aliases",
       "source TEXT NOT NULL,",
       "source TEXT NOT NULL,\n  zz TEXT UNIQUE,",
       {},
       "table repo_graph_aliases with UNIQUE(zz)"},
      {"another PRIMARY KEY where the daemon's columns are gone",
       "repo_graph_aliases",
       "PRIMARY KEY(graph_revision, alias_kind, alias_value, canonical_node_id),",
       "PRIMARY KEY(graph_revision, alias_kind),",
       {},
       "table repo_graph_aliases without PRIMARY KEY(graph_revision, alias_kind, alias_value, "
       "canonical_node_id)"},
      {"extra unique index",
       nullptr,
       "",
       "",
       {"CREATE UNIQUE INDEX planted ON repo_graph_aliases(graph_revision)"},
       "index planted on table repo_graph_aliases with UNIQUE(graph_revision)"},
      {"extra unique index of two columns",
       nullptr,
       "",
       "",
       {"CREATE UNIQUE INDEX planted ON Repo_Graph_Aliases(alias_kind, alias_value)"},
       "index planted on table Repo_Graph_Aliases with UNIQUE(alias_kind, alias_value)"},
      // Every index on a daemon table is written with each of its rows: the store may
      // keep only the daemon's own, and a unique index in place of a key constraint.
      {"the daemon's keys spelt again",
       nullptr,
       "",
       "",
       {"CREATE UNIQUE INDEX planted_4 ON repo_graph_aliases(canonical_node_id, alias_value, "
        "alias_kind, graph_revision)"},
       "index planted_4 on daemon table repo_graph_aliases"},
      {"the daemon's key twice as a unique index",
       "execution_events",
       events_unique,
       "",
       {"CREATE UNIQUE INDEX planted_1 ON execution_events(target_id, revision)",
        "CREATE UNIQUE INDEX planted_2 ON execution_events(revision, target_id)"},
       "index planted_2 on daemon table execution_events"},
      {"an index of the store's own on a daemon table",
       nullptr,
       "",
       "",
       {"CREATE INDEX amp1 ON repo_graph_nodes(attributes_json)"},
       "index amp1 on daemon table repo_graph_nodes"},
      {"a daemon index under another name",
       "idx_repo_graph_nodes_kind",
       "idx_repo_graph_nodes_kind",
       "nodes_by_kind",
       {},
       "index nodes_by_kind on daemon table repo_graph_nodes"},
      {"an index on a daemon table spelt otherwise",
       nullptr,
       "",
       "",
       {"CREATE INDEX \"Amp\" ON [Execution_Events] (reason)"},
       "index Amp on daemon table Execution_Events"},
      {"NOT NULL where the daemon has none",
       "repo_graph_aliases",
       "canonical_module_id TEXT,",
       "canonical_module_id TEXT NOT NULL,",
       {},
       "table repo_graph_aliases with NOT NULL on column canonical_module_id"},
      {"extra NOT NULL column without a DEFAULT",
       "repo_graph_aliases",
       "source TEXT NOT NULL,",
       "source TEXT NOT NULL,\n  zz TEXT NOT NULL,",
       {},
       "table repo_graph_aliases with NOT NULL on column zz without a DEFAULT"},
      {"extra NOT NULL column whose DEFAULT is NULL",
       "repo_graph_aliases",
       "source TEXT NOT NULL,",
       "source TEXT NOT NULL,\n  zz TEXT DEFAULT (NULL) NOT NULL,",
       {},
       "table repo_graph_aliases with NOT NULL on column zz without a DEFAULT"},
      {"extra NOT NULL columns with literal DEFAULTs; NOT NULL on a rowid",
       "repo_targets",
       "last_seen_at TEXT NOT NULL",
       "last_seen_at TEXT NOT NULL, a TEXT NOT NULL DEFAULT 'x', b INTEGER DEFAULT (-1) NOT NULL",
       {},
       std::nullopt},
      {"NOT NULL on the rowid",
       "repo_targets",
       "id INTEGER PRIMARY KEY",
       "id INTEGER PRIMARY KEY NOT NULL",
       {},
       std::nullopt},
      {"another affinity: TEXT for INTEGER",
       "execution_events",
       "revision INTEGER NOT NULL,",
       "revision TEXT NOT NULL,",
       {},
       "table execution_events with column revision of TEXT affinity, not INTEGER"},
      {"another affinity: NUMERIC for TEXT",
       "execution_state",
       "reason TEXT,",
       "reason NUMERIC,",
       {},
       "table execution_state with column reason of NUMERIC affinity, not TEXT"},
      {"another affinity: no type for REAL",
       "repo_graph_edges",
       "weight REAL,",
       "weight,",
       {},
       "table repo_graph_edges with column weight of BLOB affinity, not REAL"},
      {"other type names of the same affinities",
       "repo_graph_edges",
       "edge_id TEXT NOT NULL,\n  from_node_id TEXT NOT NULL,",
       "edge_id VARCHAR(64) NOT NULL,\n  from_node_id \"text\" NOT NULL,",
       {},
       std::nullopt},
      {"other type names of the same affinities, numbers",
       "repo_graph_edges",
       "graph_revision INTEGER NOT NULL,",
       "graph_revision BIGINT NOT NULL,",
       {},
       std::nullopt},
      {"REAL as DOUBLE PRECISION",
       "repo_graph_edges",
       "weight REAL,",
       "weight DOUBLE PRECISION,",
       {},
       std::nullopt},
      // CREATE INDEX IF NOT EXISTS would leave the daemon's index unmade.
      {"a daemon index's name on another table",
       "idx_repo_graph_nodes_kind",
       "",
       "CREATE INDEX idx_repo_graph_nodes_kind ON user_notes(x)",
       {"CREATE TABLE user_notes(x)"},
       "index idx_repo_graph_nodes_kind on table user_notes in place of the daemon's"},
      {"a daemon index's name over other columns",
       "idx_repo_graph_edges_to",
       "to_node_id",
       "edge_kind",
       {},
       "index idx_repo_graph_edges_to on table repo_graph_edges in place of the daemon's"},
      {"a daemon index respelt",
       "idx_repo_graph_edges_to",
       "",
       "create index \"IDX_repo_graph_edges_to\" on [repo_graph_edges] ( graph_revision "
       ",to_node_id )",
       {},
       std::nullopt},
      // SQLite's own defaults, spelt out.
      {"defaults spelt out",
       "derived_outputs",
       "path TEXT NOT NULL,\n  source_revision INTEGER,",
       "path TEXT COLLATE BINARY NOT NULL ON CONFLICT ABORT,\n"
       "  source_revision INTEGER DEFAULT (0) UNIQUE ON CONFLICT \"abort\","
       " zz TEXT DEFAULT ('x') COLLATE \"binary\", zy DEFAULT ((-1.5)),",
       {"CREATE INDEX planted ON derived_outputs(path COLLATE BINARY DESC)"},
       "table derived_outputs with UNIQUE(source_revision)"},
      {"defaults spelt out, no extra key",
       "derived_outputs",
       "path TEXT NOT NULL,\n  source_revision INTEGER,",
       "path TEXT COLLATE BINARY NOT NULL ON CONFLICT ABORT,\n"
       "  source_revision INTEGER DEFAULT (0),"
       " zz TEXT DEFAULT ('x') COLLATE \"binary\", zy DEFAULT ((-1.5)),",
       {},
       std::nullopt},
      {"COLLATE BINARY in a daemon index",
       "idx_repo_graph_nodes_path",
       "",
       "CREATE INDEX idx_repo_graph_nodes_path ON repo_graph_nodes(graph_revision COLLATE "
       "BINARY, path COLLATE \"binary\" DESC)",
       {},
       std::nullopt},
      // A quoted type is the type inside the quotes, rowid alias and affinity alike.
      {"quoted type names",
       "repo_targets",
       "id INTEGER PRIMARY KEY,\n  canonical_root TEXT UNIQUE NOT NULL,\n  root_label TEXT NOT "
       "NULL,\n  project_type TEXT,\n  profile_name TEXT,",
       "id \"INTEGER\" PRIMARY KEY,\n  canonical_root 'TEXT' UNIQUE NOT NULL,\n  root_label "
       "[TEXT] NOT NULL,\n  project_type `text`,\n  profile_name \"VARCHAR\"(64),",
       {},
       std::nullopt},
      {"a rowid spelt in brackets and back quotes",
       "repo_graph_query_log",
       "id INTEGER PRIMARY KEY",
       "id [integer] PRIMARY KEY",
       {},
       std::nullopt},
      {"a quoted type that is not INTEGER is no rowid",
       "repo_targets",
       "id INTEGER PRIMARY KEY",
       "id \"INT\"\"EGER\" PRIMARY KEY",
       {},
       "table repo_targets without PRIMARY KEY(id)"},
      {"the quoted first word of a type is its type",
       "execution_events",
       "revision INTEGER NOT NULL,",
       "revision \"UNSIGNED\" INTEGER NOT NULL,",
       {},
       "table execution_events with column revision of NUMERIC affinity, not INTEGER"},
      {"DEFAULT of an expression in parentheses",
       "derived_outputs",
       "last_error TEXT",
       "last_error TEXT DEFAULT (1 + 1)",
       {},
       "table derived_outputs with a DEFAULT that is not a literal"},
      {"virtual table in place",
       "repo_pack_selection",
       "",
       "CREATE VIRTUAL TABLE repo_pack_selection USING fts5(target_id)",
       {},
       "virtual table repo_pack_selection"},
      {"table made from a query",
       "repo_pack_selection",
       "",
       "CREATE TABLE repo_pack_selection AS SELECT 1 AS target_id",
       {},
       "table repo_pack_selection made from a query"},
      {"expression index",
       nullptr,
       "",
       "",
       {"CREATE INDEX planted ON execution_events(upper(actor))"},
       "index planted on table execution_events with an expression"},
      {"partial index",
       nullptr,
       "",
       "",
       {"CREATE INDEX planted ON derived_outputs(freshness) WHERE length(path) > 0"},
       "index planted on table derived_outputs with a WHERE clause"},
      {"COLLATE in a unique index",
       nullptr,
       "",
       "",
       {"CREATE UNIQUE INDEX planted ON \"Repo_Targets\"(canonical_root COLLATE NOCASE)"},
       "index planted on table Repo_Targets with a COLLATE clause"},
      {"plain index",
       nullptr,
       "",
       "",
       {"CREATE INDEX planted ON execution_events(event_type, actor DESC)"},
       "index planted on daemon table execution_events"},
      {"foreign key of another table to the dropped table",
       nullptr,
       "",
       "",
       {"CREATE TABLE repo_graph_state(id INTEGER PRIMARY KEY)",
        "CREATE TABLE planted(x INTEGER DEFAULT 1 REFERENCES repo_graph_state(id) "
        "ON DELETE SET DEFAULT)"},
       "table planted with a foreign key to repo_graph_state"},
      {"foreign key of another table to a daemon table",
       nullptr,
       "",
       "",
       {"CREATE TABLE planted(t INTEGER REFERENCES \"Repo_Targets\"(id))"},
       "table planted with a foreign key to repo_targets"},
      {"generated column on the dropped table",
       nullptr,
       "",
       "",
       {"CREATE TABLE repo_graph_state(id CHECK (id <> ''), g AS (upper(id)))"},
       "table repo_graph_state with a generated column"},
      {"expression index on the dropped table",
       nullptr,
       "",
       "",
       {"CREATE TABLE repo_graph_state(id)", "CREATE INDEX planted ON repo_graph_state(id + 1)"},
       "index planted on table repo_graph_state with an expression"},
      {"plain leftover of the dropped table",
       nullptr,
       "",
       "",
       {"CREATE TABLE repo_graph_state(id TEXT DEFAULT CURRENT_TIMESTAMP CHECK (id <> ''))"},
       std::nullopt},
      {"sqlite_sequence rewritten",
       nullptr,
       "",
       "",
       {"CREATE TABLE sqlite_sequence(name, seq CHECK (instr(name, 'x') >= 0))"},
       "table sqlite_sequence not as SQLite makes it"},
      {"what the daemon never writes",
       nullptr,
       "",
       "",
       {"CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT CHECK (length(body) < 10) "
        "DEFAULT (upper('x')))",
        "CREATE INDEX notes_upper ON notes(upper(body)) WHERE id > 0",
        "CREATE VIEW planted_view AS SELECT 1 IN (1, 2) AS x",
        "CREATE TRIGGER planted_trigger AFTER INSERT ON execution_events BEGIN SELECT 1; END",
        "CREATE TABLE sqlite_stat1(tbl,idx,stat)"},
       std::nullopt},
  };
  // At least 25 entries are required, so a failed or short store cannot leave every case comparing
  // a near-empty list.
  const std::vector<std::string> own = own_entries();
  ASSERT_GE(own.size(), 25u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the daemon's texts, so no rewrite carries into the
    // next.
    std::vector<std::string> entries = own;
    if (c.table != nullptr) {
      std::string& e = entry_of(entries, c.table);
      // With from empty the entry becomes to outright, as for the virtual table; otherwise one
      // span changes. In the INT PRIMARY KEY case, id stops being the rowid alias, since only
      // INTEGER PRIMARY KEY is one, so repo_targets is reported without PRIMARY KEY(id).
      e = c.from.empty() ? c.to : replaced(e, c.from, c.to);
    }
    // Added statements come last, as objects made after the daemon's would in rowid order; the
    // case that puts idx_repo_graph_nodes_kind on user_notes thus lists the index before its
    // table.
    entries.insert(entries.end(), c.added.begin(), c.added.end());
    // The whole optional is compared, so a case expecting nullopt fails on any hazard text and one
    // expecting text fails on other wording.
    EXPECT_EQ(schema_hazard(entries), c.hazard);
  }
}

// Requotes and lowercases every daemon table but leaves SQLite's own sqlite_ tables as SQLite
// makes them, since a rewritten sqlite_sequence is a hazard of its own; the daemon's tables must
// still be recognised.
TEST(SchemaHazardTest, RespelledDaemonTablesAreTheSameTables) {
  std::vector<std::string> entries = own_entries();
  for (auto& e : entries) {
    if (e.starts_with("CREATE TABLE ") && !e.starts_with("CREATE TABLE sqlite_")) e = respelled(e);
  }
  auto events = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("create table \"execution_events\"  ( \"event_id\"  integer");
  });
  // Confirms the respelling reached execution_events before the nullopt result is trusted.
  ASSERT_NE(events, entries.end());
  EXPECT_EQ(schema_hazard(entries), std::nullopt);
  // The respelling is still checked, not waved through.
  *events = replaced(*events, "unique(target_id, revision)", "check (1)");
  EXPECT_EQ(schema_hazard(entries), "table execution_events with a CHECK constraint");
}

// Holds one store in dir_ for the test's life; db() is its path and holds() the message
// open_connection gives when it refuses that store's schema.
class StoreCheckTest : public ::testing::Test {
 protected:
  fs::path db() const { return runtime_db_path(dir_.path()); }
  std::string holds(const std::string& what) const {
    return "runtime database at " + db().string() + " holds " + what;
  }
  // A store the daemon made, then changed by `sql` through a connection of the test's own.
  void plant(const std::string& sql) {
    // The daemon makes the store first, so the planted sql runs against its real schema, over a
    // connection of the test's own rather than one from open_connection.
    ASSERT_TRUE(open_connection(dir_.path()));
    SqlFile(db()).exec(sql);
  }
  std::string bytes() const {
    // Reads the whole file, so a refusal that changed even one byte shows up in the comparison.
    std::ifstream in(db(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TempDir dir_;
};

TEST_F(StoreCheckTest, RefusedStoreIsLeftAsItWas) {
  // CREATE TABLE AS copies the columns but none of their constraints, so execution_events ends up
  // without its key; foreign_keys is off so that dropping the table execution_state refers to goes
  // through.
  plant(
      "PRAGMA foreign_keys=OFF; CREATE TABLE e2 AS SELECT * FROM execution_events;"
      "DROP TABLE execution_events; ALTER TABLE e2 RENAME TO execution_events;");
  const std::string before = bytes();
  auto conn = open_connection(dir_.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), holds("table execution_events without PRIMARY KEY(event_id)"));
  // No causes: the refusal is the check's own finding, with no OS error beneath it.
  EXPECT_EQ(conn.error().causes(), std::vector<std::string>{});
  EXPECT_EQ(bytes(), before);
}

TEST_F(StoreCheckTest, SchemaLoadIsBounded) {
  // Grows "1,1,..." two characters at a time until it is at least kSchemaEntryLimit long, so any
  // statement holding it exceeds the limit.
  const std::string items = [] {
    std::string s = "1";
    while (s.size() < kSchemaEntryLimit) s += ",1";
    return s;
  }();
  struct Bound {
    const char* name;
    std::string plant;
    bool refused;
  };
  std::string small_views, many_views;
  // A hundred views must load and four hundred must not, so the entry count the load takes lies
  // between them.
  for (int i = 0; i < 100; ++i)
    small_views += "CREATE VIEW v" + std::to_string(i) + " AS SELECT 1;";
  for (int i = 0; i < 400; ++i) many_views += "CREATE VIEW v" + std::to_string(i) + " AS SELECT 1;";
  const Bound bounds[] = {
      {"one entry over the limit", "CREATE VIEW v AS SELECT 1 IN (" + items + ");", true},
      // Statistics are only hints: one over the limit is left unread.
      {"a row of sqlite_stat1 over the limit",
       "ANALYZE; INSERT INTO sqlite_stat1 VALUES ('repo_targets', NULL, '" + items + "');", false},
      {"more entries than the load may take", many_views, true},
      {"a store after ANALYZE with a hundred of the user's views", "ANALYZE;" + small_views, false},
  };
  // A planted open may take clean_bound() of the slowest open of a clean store made
  // here, opened again after each planted one: a machine that slowed raises the bound.
  TempDir clean;
  // The clean store is made once and only reopened; its reopen times set the bound.
  ASSERT_TRUE(open_connection(clean.path()));
  using ms = std::chrono::milliseconds;
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - start);
  };
  ms slowest_clean{};
  const auto bound = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(open_connection(clean.path()));
    slowest_clean = std::max(slowest_clean, since(start));
    return quor::testing::clean_bound(slowest_clean);
  };
  // Seeds slowest_clean before any planted store is opened.
  bound();
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.name);
    TempDir dir;
    // Each bound gets its own store: the daemon makes it, then the plant goes in over a test
    // connection.
    ASSERT_TRUE(open_connection(dir.path()));
    SqlFile(runtime_db_path(dir.path())).exec(b.plant);
    const auto start = std::chrono::steady_clock::now();
    auto conn = open_connection(dir.path());
    if (b.refused) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), "runtime database at " +
                                            runtime_db_path(dir.path()).string() +
                                            " holds a schema too large to load");
    } else {
      EXPECT_TRUE(conn) << conn.error().message();
    }
    const ms took = since(start);
    const ms limit = bound();
    // Strictly below the bound; the message gives the slowest clean open to judge a failure by.
    EXPECT_LT(took.count(), limit.count())
        << "ms; a clean open took " << slowest_clean.count() << " ms at the slowest";
  }
}

TEST_F(StoreCheckTest, CompanionThatIsNoRegularFileIsNamed) {
  // Each companion is planted beside a good store and removed again, so only one odd node is
  // present per open. Then the store file itself becomes a FIFO, which is reported as a failed
  // open with the path as cause rather than with the companion message.
  ASSERT_TRUE(open_connection(dir_.path()));
  struct Companion {
    const char* suffix;
    void (*make)(const std::string& path);
  };
  // A FIFO for the journal, a directory for the WAL and a link to /dev/null for the shared-memory
  // file: each must be named as not a regular file.
  const Companion companions[] = {
      {"-journal", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"-wal", [](const std::string& p) { fs::create_directory(p); }},
      {"-shm", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const Companion& c : companions) {
    SCOPED_TRACE(c.suffix);
    const std::string path = db().string() + c.suffix;
    c.make(path);
    auto conn = open_connection(dir_.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              "runtime database companion " + path + " is not a regular file");
    fs::remove(path);
  }
  // Asserting the removal shows the store file existed before it is swapped for a FIFO.
  ASSERT_TRUE(fs::remove(db()));
  ASSERT_EQ(::mkfifo(db().c_str(), 0600), 0);
  auto conn = open_connection(dir_.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "failed to open runtime database at " + db().string());
  EXPECT_EQ(conn.error().causes(),
            std::vector<std::string>{db().string() + " is not a regular file"});
}

// A second name for a store file is another file's bytes: SQLite would write the
// other name's database, log or journal. cp -al and rsync --link-dest make them.
TEST_F(StoreCheckTest, HardLinkedStoreFileIsRefused) {
  // The empty suffix stands for the database itself and the others for its companions, each with
  // its own wording in the refusal.
  struct Linked {
    const char* suffix;
    const char* what;
  };
  const Linked files[] = {
      {"", "runtime database "},
      {"-journal", "runtime database companion "},
      {"-wal", "runtime database companion "},
      {"-shm", "runtime database companion "},
  };
  for (const Linked& f : files) {
    SCOPED_TRACE(std::string("runtime.sqlite3") + f.suffix);
    TempDir dir;
    const fs::path store = runtime_db_path(dir.path());
    ASSERT_TRUE(open_connection(dir.path()));
    const fs::path name = store.string() + f.suffix;
    const fs::path other = dir.path() / "other";
    // For the database, the second name points at the store; for a companion, an outside file with
    // its own bytes is linked in at the companion's name. Either way one file has two names, and
    // other's content is what must not change.
    if (*f.suffix == '\0') {
      fs::create_hard_link(name, other);
    } else {
      quor::testing::write_file(other, "someone else's bytes");
      fs::create_hard_link(other, name);
    }
    const std::string before = quor::testing::read_file(other);
    auto conn = open_connection(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), f.what + name.string() + " has more than one link");
    EXPECT_EQ(quor::testing::read_file(other), before);

    // Beneath that check, the file layer opens no file that another name shares.
    if (std::string_view(f.suffix) != "-shm") {
      sqlite3* raw = nullptr;
      // Opens through the store's VFS directly, without open_connection's check; the open's result
      // is not checked, so a refusal at the open or at the first write both leave rc non-OK.
      sqlite3_open_v2(store.c_str(), &raw, SQLITE_OPEN_READWRITE, store_vfs_name());
      // journal_mode=DELETE makes the insert write through a rollback journal, so the -journal
      // name is exercised as well as the database.
      const int rc = sqlite3_exec(raw,
                                  "PRAGMA journal_mode=DELETE; INSERT INTO repo_targets "
                                  "(canonical_root, root_label, created_at, last_seen_at) "
                                  "VALUES ('r', 'r', 't', 't')",
                                  nullptr, nullptr, nullptr);
      sqlite3_close_v2(raw);
      EXPECT_NE(rc, SQLITE_OK);
      // Other keeps its bytes whichever step the refusal came at.
      EXPECT_EQ(quor::testing::read_file(other), before);
    }
  }
}

}  // namespace
}  // namespace quor::db
