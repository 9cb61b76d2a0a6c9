#include "store/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/failed_opens.h"
#include "support/busy_timeout.h"
#include "support/sql_file.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::sql_rows;
using quor::testing::sql_value;
using quor::testing::TempDir;

// "name TYPE [nn] [pkN] [=default]" per column, then "fk col->table.col" and the
// columns of each UNIQUE constraint, so one string shows a table's whole declaration.
std::string describe_table(const std::filesystem::path& db, const std::string& table) {
  std::string out;
  for (const auto& c : sql_rows(db, "PRAGMA table_info(" + table + ")")) {
    // cid, name, type, notnull, dflt_value, pk
    out += *c[1] + " " + *c[2];
    if (c[3] == "1") out += " nn";
    // pk is 0 for a column outside the primary key and otherwise its position in the key, so
    // decision_state shows "target_id ... pk1; revision ... pk2".
    if (c[5] != "0") out += " pk" + *c[5];
    // dflt_value is NULL when there is no default, and otherwise holds the declared text with any
    // quotes, as in "graph_kind TEXT nn ='repo'".
    if (c[4]) out += " =" + *c[4];
    out += "; ";
  }
  for (const auto& f : sql_rows(db, "PRAGMA foreign_key_list(" + table + ")")) {
    // id, seq, table, from, to, ...
    out += "fk " + *f[3] + "->" + *f[2] + "." + *f[4] + "; ";
  }
  for (const auto& idx : sql_rows(db, "PRAGMA index_list(" + table + ")")) {
    // seq, name, unique, origin, partial
    if (idx[3] != "u") continue;
    out += "unique(";
    bool first = true;
    // index_info rows are seqno, cid, name, so col[2] is the column name in key order.
    for (const auto& col : sql_rows(db, "PRAGMA index_info(" + *idx[1] + ")")) {
      out += (first ? "" : ",") + *col[2];
      first = false;
    }
    out += "); ";
  }
  return out;
}

class SchemaTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built by hand instead of through runtime_db_path, so the tests catch a change in the real
  // layout.
  std::filesystem::path db_file() const { return dir_.path() / ".agent/state/runtime.sqlite3"; }
};

TEST_F(SchemaTest, DatabasePathIsUnderAgentState) {
  // The root is joined as given, with no normalising, so a relative root yields a relative path.
  EXPECT_EQ(runtime_db_path("/some/root"), "/some/root/.agent/state/runtime.sqlite3");
  EXPECT_EQ(runtime_db_path("rel"), "rel/.agent/state/runtime.sqlite3");
}

TEST_F(SchemaTest, FirstOpenCreatesTablesInOrder) {
  ASSERT_TRUE(open_connection(dir_.path()));
  std::vector<std::string> names;
  // sqlite_master rowid order is creation order. The LIKE filter drops sqlite_sequence, which
  // SQLite adds for the AUTOINCREMENT tables.
  for (const auto& r : sql_rows(db_file(),
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                "NOT LIKE 'sqlite_%' ORDER BY rowid"))
    names.push_back(*r[0]);
  // Fourteen tables; a reordering of the creation batch fails this test even when the set is
  // unchanged.
  const std::vector<std::string> expected{
      "repo_targets",       "execution_events",   "execution_state",    "decision_state",
      "state_revisions",    "derived_outputs",    "repo_graph_events",  "repo_graph_revisions",
      "repo_graph_nodes",   "repo_graph_edges",   "repo_graph_modules", "repo_graph_query_log",
      "repo_graph_aliases", "repo_pack_selection"};
  EXPECT_EQ(names, expected);
}

TEST_F(SchemaTest, TablesHaveExactColumnsAndConstraints) {
  ASSERT_TRUE(open_connection(dir_.path()));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"repo_targets",
       "id INTEGER pk1; canonical_root TEXT nn; root_label TEXT nn; project_type TEXT; "
       "profile_name TEXT; created_at TEXT nn; last_seen_at TEXT nn; unique(canonical_root); "},
      {"execution_events",
       "event_id INTEGER pk1; target_id INTEGER nn; revision INTEGER nn; event_type TEXT nn; "
       "operation_id TEXT; lifecycle TEXT nn; task TEXT; source_command TEXT; reason TEXT; "
       "next_command TEXT; blocked_by_json TEXT nn; artifacts_json TEXT nn; actor TEXT nn; "
       "recorded_at TEXT nn; fk target_id->repo_targets.id; unique(target_id,revision); "},
      {"execution_state",
       "target_id INTEGER pk1; revision INTEGER nn; operation_id TEXT; task TEXT; "
       "source_command TEXT; lifecycle TEXT nn; reason TEXT; next_command TEXT; "
       "blocked_by_json TEXT nn; artifacts_json TEXT nn; last_event_id INTEGER; "
       "updated_at TEXT nn; fk last_event_id->execution_events.event_id; "
       "fk target_id->repo_targets.id; "},
      {"decision_state",
       "target_id INTEGER nn pk1; revision INTEGER nn pk2; current_step_id TEXT nn; "
       "current_step_label TEXT nn; current_step_status TEXT nn; next_command TEXT; "
       "readiness_label TEXT nn; readiness_tone TEXT nn; readiness_detail TEXT nn; "
       "next_action_json TEXT nn; recovery_json TEXT; decision_source TEXT nn; "
       "updated_at TEXT nn; fk target_id->repo_targets.id; "},
      {"state_revisions",
       "target_id INTEGER nn pk1; revision INTEGER nn pk2; change_kind TEXT nn; "
       "trigger_command TEXT; state_digest TEXT nn; compatibility_dirty INTEGER nn; "
       "recorded_at TEXT nn; fk target_id->repo_targets.id; "},
      {"derived_outputs",
       "target_id INTEGER nn pk1; output_name TEXT nn pk2; path TEXT nn; "
       "source_revision INTEGER; freshness TEXT nn; generated_at TEXT; invalidated_at TEXT; "
       "last_error TEXT; fk target_id->repo_targets.id; "},
      {"repo_graph_events",
       "event_id INTEGER pk1; target_id INTEGER nn; graph_revision INTEGER nn; "
       "source_revision INTEGER nn; event_type TEXT nn; source_digest TEXT nn; "
       "recorded_at TEXT nn; fk target_id->repo_targets.id; "},
      {"repo_graph_revisions",
       "graph_revision INTEGER pk1; source_runtime_revision INTEGER nn; status TEXT nn; "
       "summary TEXT; created_at TEXT nn; graph_kind TEXT nn ='repo'; "
       "node_count INTEGER nn =0; edge_count INTEGER nn =0; module_count INTEGER nn =0; "
       "symbol_count INTEGER nn =0; artifact_path TEXT; compatibility_hash TEXT; "},
      {"repo_graph_nodes",
       "graph_revision INTEGER nn pk1; node_id TEXT nn pk2; node_kind TEXT nn; path TEXT; "
       "module_id TEXT; symbol TEXT; display_label TEXT nn; language TEXT; "
       "attributes_json TEXT nn; fk graph_revision->repo_graph_revisions.graph_revision; "},
      {"repo_graph_edges",
       "graph_revision INTEGER nn pk1; edge_id TEXT nn pk2; from_node_id TEXT nn; "
       "to_node_id TEXT nn; edge_kind TEXT nn; weight REAL; evidence_json TEXT nn; "
       "fk graph_revision->repo_graph_revisions.graph_revision; "},
      {"repo_graph_modules",
       "graph_revision INTEGER nn pk1; module_id TEXT nn pk2; display_label TEXT nn; "
       "summary TEXT; attributes_json TEXT nn; "
       "fk graph_revision->repo_graph_revisions.graph_revision; "},
      {"repo_graph_query_log",
       "id INTEGER pk1; graph_revision INTEGER nn; query_kind TEXT nn; query_value TEXT nn; "
       "created_at TEXT nn; fk graph_revision->repo_graph_revisions.graph_revision; "},
      {"repo_graph_aliases",
       "graph_revision INTEGER nn pk1; alias_kind TEXT nn pk2; alias_value TEXT nn pk3; "
       "canonical_node_id TEXT nn pk4; canonical_module_id TEXT; confidence INTEGER nn; "
       "source TEXT nn; fk graph_revision->repo_graph_revisions.graph_revision; "},
      {"repo_pack_selection",
       "target_id INTEGER pk1; selected_pack_id TEXT nn; selection_source TEXT nn; "
       "updated_at TEXT nn; fk target_id->repo_targets.id; "},
  };
  // The trace names the table, because one expectation runs per table in the loop.
  for (const auto& [table, expected] : cases)
    EXPECT_EQ(describe_table(db_file(), table), expected) << "table " << table;
  // AUTOINCREMENT shows only in the declaration.
  for (const char* table : {"execution_events", "repo_graph_events"}) {
    // sql_value yields an optional, and the search runs over the stored CREATE statement text.
    EXPECT_NE(sql_value(db_file(),
                        std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'")
                  ->find("AUTOINCREMENT"),
              std::string::npos)
        << table;
  }
}

TEST_F(SchemaTest, IndexesInOrderWithTheirColumns) {
  ASSERT_TRUE(open_connection(dir_.path()));
  std::vector<std::string> got;
  // Automatic indexes behind PRIMARY KEY and UNIQUE have NULL sql, so only explicitly created
  // indexes are listed, in creation order.
  for (const auto& r : sql_rows(db_file(),
                                "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                "AND sql IS NOT NULL ORDER BY rowid")) {
    std::string text = *r[0] + " on " + *r[1] + "(";
    bool first = true;
    // seqno, cid, name, desc, coll, key
    for (const auto& c : sql_rows(db_file(), "PRAGMA index_xinfo(" + *r[0] + ")")) {
      // index_xinfo also lists auxiliary columns such as the rowid with key = 0. Skipping them
      // leaves only the declared key columns.
      if (c[5] != "1") continue;
      // Column 3 is the descending flag, which is how "graph_revision desc" on the latest-revision
      // index is told apart.
      text += (first ? "" : ",") + *c[2] + (c[3] == "1" ? " desc" : "");
      first = false;
    }
    got.push_back(text + ")");
  }
  const std::vector<std::string> expected{
      "idx_repo_graph_revisions_latest on repo_graph_revisions(graph_revision desc)",
      "idx_repo_graph_nodes_kind on repo_graph_nodes(graph_revision,node_kind)",
      "idx_repo_graph_nodes_path on repo_graph_nodes(graph_revision,path)",
      "idx_repo_graph_nodes_module on repo_graph_nodes(graph_revision,module_id)",
      "idx_repo_graph_nodes_symbol on repo_graph_nodes(graph_revision,symbol)",
      "idx_repo_graph_edges_from on repo_graph_edges(graph_revision,from_node_id)",
      "idx_repo_graph_edges_to on repo_graph_edges(graph_revision,to_node_id)",
      "idx_repo_graph_edges_kind on repo_graph_edges(graph_revision,edge_kind)",
      "idx_repo_graph_aliases_value on repo_graph_aliases(graph_revision,alias_value)",
      "idx_repo_graph_aliases_kind on repo_graph_aliases(graph_revision,alias_kind)",
      "idx_repo_graph_aliases_module on repo_graph_aliases(graph_revision,canonical_module_id)",
  };
  EXPECT_EQ(got, expected);
}

TEST_F(SchemaTest, ConnectionSettings) {
  auto conn = open_connection(dir_.path());
  ASSERT_TRUE(conn) << conn.error().message();
  const std::vector<std::pair<const char*, int64_t>> cases{
      {"PRAGMA foreign_keys", 1},
      {"PRAGMA synchronous", 2},  // FULL
      {"PRAGMA busy_timeout", 5000},
      {"PRAGMA wal_autocheckpoint", 1000},
  };
  for (const auto& [sql, expected] : cases) {
    auto stmt = conn->prepare(sql);
    ASSERT_TRUE(stmt) << sql;
    ASSERT_TRUE(stmt->step().value_or(false)) << sql;
    EXPECT_EQ(stmt->column_int64(0), expected) << sql;
  }
  auto mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  // journal_mode is read separately because it returns text, not an integer.
  EXPECT_EQ(mode->column_text(0), "wal");
}

// A second open on an existing store must not create, drop or alter any schema object, and it must
// keep existing rows.
TEST_F(SchemaTest, ReopeningChangesNothing) {
  {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO repo_targets (canonical_root, root_label, created_at, "
                      "last_seen_at) VALUES ('/r', 'r', 't', 't')",
                      {}));
  }
  // Comparing type, name, tbl_name and sql catches a recreated object even when its name stays the
  // same.
  const std::string dump_sql = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid";
  const auto before = sql_rows(db_file(), dump_sql);
  // The dumps are read through separate connections before and after, so only the reopen's own
  // changes can differ.
  ASSERT_TRUE(open_connection(dir_.path()));
  EXPECT_EQ(sql_rows(db_file(), dump_sql), before);
  EXPECT_EQ(sql_value(db_file(), "SELECT canonical_root FROM repo_targets"), "/r");
}

// First connections to a new file meet while it switches to WAL; SQLite refuses one
// of them at once rather than wait. Each must still open, or, on a disk slow enough to
// hold the file locked through the busy timeout, fail "database is locked" no sooner
// than that timeout. Memory statistics off as in the daemon: with them on, their mutex
// keeps the connections from meeting.
TEST(SchemaConcurrency, FirstConnectionsToANewFileAllOpen) {
  (void)configure_sqlite();  // fails harmlessly when SQLite is already initialised
  constexpr int kThreads = 16;
  // Eight rounds, each with a fresh TempDir, so every round races on a file that does not exist
  // yet.
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    // A spin barrier: each thread counts itself in and waits until all sixteen have arrived, so
    // their opens start as close together as possible.
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, so no lock is needed. An empty string means the thread
    // opened, or failed in the accepted way.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // The start time is taken just before the open, so locked_after_busy_timeout can check
        // that a lock failure came no sooner than the busy timeout.
        const auto start = std::chrono::steady_clock::now();
        auto conn = open_connection(dir.path());
        // Any other error, or a lock error that arrives before the timeout has passed, is kept for
        // the report below.
        if (!conn && !quor::testing::locked_after_busy_timeout(conn.error().message(), start))
          failures[i] = conn.error().message();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      // The round and thread are printed, so a failure can be traced to one contender.
      EXPECT_EQ(failures[i], "") << "round " << round << ", thread " << i;
    }
  }
}

// The schema batches change nothing on a store the check found whole, unless the schema
// changes after the check: then they run, and the store is made whole as before.
TEST_F(SchemaTest, SchemaChangedAfterTheCheckIsMadeWholeAgain) {
  struct Case {
    const char* name;
    const char* before;  // on the store before the open
    const char* during;  // between the open's check and its batches
  };
  // Each case damages the store either before the open or inside it, after its check; every case
  // must end with the same set of schema objects.
  const Case cases[] = {
      {"unchanged", "", ""},
      {"an index missing", "DROP INDEX idx_repo_graph_nodes_kind", ""},
      {"an index dropped after the check", "", "DROP INDEX idx_repo_graph_nodes_kind"},
      {"a table dropped after the check", "", "DROP TABLE repo_pack_selection"},
      {"the obsolete table made after the check", "", "CREATE TABLE repo_graph_state (x)"},
  };
  // These are static because the hook is a captureless lambda, and it can reach statics without
  // capturing them.
  static std::filesystem::path db;
  static std::string during;
  db = db_file();
  // std::exchange clears the pending SQL as it runs it, so the hook acts at most once and the
  // later EXPECT_EQ(during, "") proves that it fired.
  const auto hook = [] {
    // The "before"-only and "unchanged" cases leave during empty, so the hook does nothing for
    // them.
    if (during.empty()) return;
    quor::testing::SqlFile(db).exec(std::exchange(during, ""));
  };
  // All non-internal schema objects, sorted by name and joined, so a missing index, a missing
  // table or an extra table each changes the string.
  const auto objects = [&] {
    return sql_value(db_file(),
                     "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema "
                     "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)");
  };
  ASSERT_TRUE(open_connection(dir_.path()));
  // The reference set, taken after a clean first open.
  const auto whole = objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopening unhooked first repairs whatever the previous case left behind, so each case starts
    // from a whole store.
    ASSERT_TRUE(open_connection(dir_.path()));  // whole again after the case before
    // This runs before the hook is installed, so the hooked open finds the index missing at its
    // check.
    if (*c.before != '\0') quor::testing::SqlFile(db).exec(c.before);
    during = c.during;
    set_open_hook(hook);
    auto conn = open_connection(dir_.path());
    // The hook is removed at once, so the opens that follow, including those in objects(), run
    // without it.
    set_open_hook(nullptr);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(during, "") << "the hook did not run";
    EXPECT_EQ(objects(), whole);
  }
}

TEST_F(SchemaTest, ObsoleteGraphStateTableIsDropped) {
  {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn);
    // The obsolete table is planted next to a real row, so the test can show that the reopen drops
    // one and keeps the other.
    ASSERT_TRUE(conn->exec_batch(
        "CREATE TABLE repo_graph_state (x TEXT);"
        "INSERT INTO repo_targets (canonical_root, root_label, created_at, last_seen_at) "
        "VALUES ('/r', 'r', 't', 't');"));
  }
  ASSERT_TRUE(open_connection(dir_.path()));
  // The reopen must drop repo_graph_state, while the data in the current tables survives.
  EXPECT_EQ(
      sql_value(db_file(), "SELECT count(*) FROM sqlite_master WHERE name = 'repo_graph_state'"),
      "0");
  EXPECT_EQ(sql_value(db_file(), "SELECT count(*) FROM repo_targets"), "1");
}

TEST_F(SchemaTest, AgentAsPlainFileFailsWithStateDirPath) {
  // With .agent a plain file, the state directory beneath it cannot be created.
  quor::testing::write_file(dir_.path() / ".agent", "not a directory");
  auto conn = open_connection(dir_.path());
  ASSERT_FALSE(conn);
  // The message names the state directory, not .agent itself. The chain holds this message and one
  // cause beneath it.
  EXPECT_EQ(conn.error().message(), "failed to create " + dir_.str() + "/.agent/state");
  EXPECT_EQ(conn.error().chain().size(), 2u);
}

TEST_F(SchemaTest, UnopenableFileFailsWithDatabasePath) {
  // A directory at the database path lets the state directory exist, so the failure comes from
  // opening the file.
  std::filesystem::create_directories(db_file());  // a directory where the file should be
  auto conn = open_connection(dir_.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "failed to open runtime database at " + db_file().string());
  ASSERT_EQ(conn.error().chain().size(), 2u);
}

TEST_F(SchemaTest, SchemaBatchFailureCarriesSqliteMessageOnly) {
  // An earlier table without node_kind: the index batch cannot create its index.
  {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec_batch("DROP TABLE repo_graph_nodes;"
                         "CREATE TABLE repo_graph_nodes (graph_revision INTEGER);"));
  }
  auto conn = open_connection(dir_.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "no such column: node_kind");
  // A single-entry chain: SQLite's own message is the whole error, with no wrapping context added.
  EXPECT_EQ(conn.error().chain().size(), 1u);
}

TEST_F(SchemaTest, ForeignKeysAreEnforced) {
  auto conn = open_connection(dir_.path());
  ASSERT_TRUE(conn);
  // No repo_targets row with id 7 exists yet, so the target_id reference must be refused. This
  // also shows foreign_keys is on for this connection.
  auto orphan = conn->execute(
      "INSERT INTO execution_state (target_id, revision, lifecycle, blocked_by_json, "
      "artifacts_json, updated_at) VALUES (7, 0, 'idle', '[]', '{}', 't')",
      {});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

  // The id is set explicitly, so the next insert satisfies target_id and only last_event_id,
  // pointing at event 99, can fail.
  ASSERT_TRUE(
      conn->execute("INSERT INTO repo_targets (id, canonical_root, root_label, "
                    "created_at, last_seen_at) VALUES (7, '/r', 'r', 't', 't')",
                    {}));
  auto dangling_event = conn->execute(
      "INSERT INTO execution_state (target_id, revision, lifecycle, blocked_by_json, "
      "artifacts_json, last_event_id, updated_at) VALUES (7, 0, 'idle', '[]', '{}', 99, 't')",
      {});
  ASSERT_FALSE(dangling_event);
  EXPECT_EQ(dangling_event.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(SchemaTest, RelativeRootSpeltLikeAUriOpensItsOwnFile) {
  // A relative root is taken from the working directory; restore it whatever happens.
  struct WorkingDir {
    std::filesystem::path saved = std::filesystem::current_path();
    explicit WorkingDir(const std::filesystem::path& p) { std::filesystem::current_path(p); }
    ~WorkingDir() { std::filesystem::current_path(saved); }
  } cwd(dir_.path());
  // The root looks like an SQLite URI, but it must be taken as a relative directory name, so the
  // store lands on disk under a directory of exactly this name.
  const std::string root = "file:repo?mode=memory";
  {
    auto conn = open_connection(root);
    ASSERT_TRUE(conn) << conn.error().report();
    ASSERT_TRUE(
        conn->execute("INSERT INTO repo_targets (canonical_root, root_label, created_at, "
                      "last_seen_at) VALUES ('r', 'r', 't', 't')",
                      {}));
  }
  // The row is read back from that file through a new connection, which shows the data was stored
  // on disk rather than in memory.
  const auto file = dir_.path() / root / ".agent/state/runtime.sqlite3";
  EXPECT_EQ(sql_value(file, "SELECT count(*) FROM repo_targets"), "1");
  // No directory named just "repo" may appear, as it would if the name were split at the query
  // part.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "repo"));
}

TEST_F(SchemaTest, NewRootUnderALinkedParentOpensOnFirstUse) {
  // As with a home directory that is a link: links above the root are any path's.
  std::filesystem::create_directory(dir_.path() / "real");
  std::filesystem::create_directory_symlink("real", dir_.path() / "link");
  // Neither "new" nor "repo" exists yet, so the open has to create every directory below the link.
  const auto root = dir_.path() / "link" / "new" / "repo";
  {
    auto conn = open_connection(root);
    ASSERT_TRUE(conn) << conn.error().report();
  }
  // Fifteen tables: the fourteen schema tables plus sqlite_sequence, which the AUTOINCREMENT
  // tables bring in.
  EXPECT_EQ(sql_value(dir_.path() / "real/new/repo/.agent/state/runtime.sqlite3",
                      "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table'"),
            "15");

  // A link inside the repository is still refused, with nothing made where it points.
  std::filesystem::create_directories(dir_.path() / "real/other/repo");
  // Here the link is the repository's own .agent, so the open must refuse it rather than follow
  // it.
  std::filesystem::create_directory_symlink("../../elsewhere",
                                            dir_.path() / "real/other/repo/.agent");
  auto linked = open_connection(dir_.path() / "link/other/repo");
  ASSERT_FALSE(linked);
  // The error names the path as given, through "link", not the resolved real path.
  EXPECT_EQ(linked.error().message(),
            "failed to create " + dir_.str() + "/link/other/repo/.agent/state");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

TEST_F(SchemaTest, FailedOpenOfUnchangedFilesIsAnsweredAgain) {
  const std::string db = db_file().string();
  struct Case {
    const char* name;
    std::string bytes;  // the store file
    std::string message;
    bool remembered;
  };
  // The first store is unreadable as a file and its failure is remembered. The second fails in a
  // schema batch and is not remembered.
  const Case cases[] = {
      {"not a database", std::string(4096, 'x'), "file is not a database", true},
      // A failure of a batch the files do not explain is tried anew every time.
      {"an index the store cannot build", "", "no such column: node_kind", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new, valid store, so neither its identity nor any remembered failure
    // carries over from the case before.
    std::filesystem::remove_all(dir_.path() / ".agent");
    ASSERT_TRUE(open_connection(dir_.path()));
    // An empty byte string picks the schema-damage branch; otherwise the store file is overwritten
    // with the given bytes.
    if (c.bytes.empty()) {
      auto conn = open_connection(dir_.path());
      ASSERT_TRUE(
          conn->exec_batch("DROP TABLE repo_graph_nodes;"
                           "CREATE TABLE repo_graph_nodes (graph_revision INTEGER);"));
    } else {
      quor::testing::write_file(db_file(), c.bytes);
    }
    // Both attempts must give the same message, whether the second comes from the remembered
    // failure or from a fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto conn = open_connection(dir_.path());
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.message);
    }
    // The lookup uses the file's current identity, so it shows whether this exact file's failure
    // was kept.
    EXPECT_EQ(failed_opens().find(db, store_identity(db_file())).has_value(), c.remembered);
  }

  // Once the files change the open is tried again, and a success forgets the failure.
  const StoreIdentity failed = store_identity(db_file());
  std::filesystem::remove_all(dir_.path() / ".agent");
  ASSERT_TRUE(open_connection(dir_.path()));
  quor::testing::write_file(db_file(), std::string(4096, 'x'));
  // The garbage file fails and is remembered under its new identity, as the next line confirms.
  ASSERT_FALSE(open_connection(dir_.path()));
  ASSERT_TRUE(failed_opens().find(db, store_identity(db_file())));
  std::filesystem::remove(db_file());
  // Removing the file lets the open create a new store, and this success must leave no failure on
  // record for the path.
  ASSERT_TRUE(open_connection(dir_.path()));
  EXPECT_FALSE(failed_opens().find(db, store_identity(db_file())));
  // The earlier identity must not be found either.
  EXPECT_FALSE(failed_opens().find(db, failed));
}

// A restore or a checkout may put a good store in place while an open of the broken
// one walks it: the next open serves the new file, and the failed attempt's log is gone.
TEST_F(SchemaTest, StoreSwappedInDuringAFailingOpenIsServedNext) {
  namespace fs = std::filesystem;
  {
    auto conn = open_connection(dir_.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch(
        "INSERT INTO repo_targets (canonical_root, root_label, created_at, last_seen_at) "
        "VALUES ('r', 'the good store', 't', 't')"));
  }
  const fs::path good = dir_.path() / "good.sqlite3";
  fs::copy_file(db_file(), good);
  // The live store is made to fail in a way whose handling writes pages to the WAL, leaving time
  // to swap the file while the open is still working.
  quor::testing::plant_broken_overflow(db_file(), 64 << 20);
  const fs::path wal = db_file().string() + "-wal";
  const fs::path shm = db_file().string() + "-shm";

  std::atomic<bool> done = false;
  // Result has no empty state, so it starts as a failure that the thread overwrites.
  Result<Connection> failed = fail("not run");
  std::thread attempt([&] {
    failed = open_connection(dir_.path());
    done = true;
  });
  // The drop's first pages in the log: the walk is under way.
  bool swapped = false;
  // The main thread polls the WAL's size and swaps only once, while the attempt is still running.
  while (!done && !swapped) {
    std::error_code ec;
    const auto logged = fs::file_size(wal, ec);
    // Over 1 MiB of log means the drop is under way. The good copy is then renamed over the name
    // the attempt opened.
    if (!ec && logged > (1u << 20)) {
      fs::rename(good, db_file());
      swapped = true;
    }
    std::this_thread::yield();
  }
  attempt.join();
  // If the attempt ended before the log grew this large, the race was never exercised and the test
  // cannot judge the outcome.
  ASSERT_TRUE(swapped) << "the attempt ended before its drop wrote to the log";
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database disk image is malformed");
  // The failed attempt's log, of a file no name holds any more, is gone with it.
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(shm));
  // Only the store itself may remain in the state directory, with no -wal, -shm or other leftover
  // file.
  for (const auto& e : fs::directory_iterator(db_file().parent_path())) {
    EXPECT_EQ(e.path().filename(), "runtime.sqlite3");
  }

  auto next = open_connection(dir_.path());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(sql_value(db_file(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql_value(db_file(), "SELECT root_label FROM repo_targets"), "the good store");
  // The failure belongs to the replaced file, so nothing may be remembered against the new one.
  EXPECT_FALSE(failed_opens().find(db_file().string(), store_identity(db_file())));
}

}  // namespace
}  // namespace quor::db
