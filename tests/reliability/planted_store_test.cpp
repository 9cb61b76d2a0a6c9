// A cloned repository may ship the daemon's own database, with a journal beside it and
// a schema of its choosing. Each plant is made in a store the daemon made itself and
// copied into a fresh clone: the daemon answers about as fast as for a clean copy of
// that store (kAnswerFactor times, at worst), touches no file but
// the store's own, refuses a schema that would compute or bend its writes (saying what
// it found, writing nothing) and serves a plain one as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/clean_bound.h"
#include "support/daemon_harness.h"
#include "support/daemon_sandbox.h"
#include "support/file_tree.h"
#include "support/journal.h"
#include "support/process_status.h"
#include "support/runtime_calls.h"
#include "support/sql_file.h"
#include "support/state_digest.h"
#include "support/temp_dir.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A planted file would cost seconds to hours where the daemon's own store costs
// milliseconds. So every answer must come within kAnswerFactor times the slowest answer
// for a clean copy of the store measured in the same test, and never need be faster than
// kAnswerFloor: the bound follows the machine's speed, not a guess at it. kAnswerCap cuts
// off a hang however slow the machine seems; a worker stuck on a planted file fails the
// case there instead of at the harness's own time limit.
constexpr int kAnswerFactor = kCleanFactor;
constexpr std::chrono::milliseconds kAnswerFloor = kCleanFloor;
constexpr std::chrono::milliseconds kAnswerCap = 30s;

std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::runtime_error("no '" + std::string(from) + "' in " + text);
  return text.replace(at, from.size(), to);
}

// Rewrites the stored text of one schema object in place: only for changes that leave
// the records already stored readable as they are.
void edit_schema(const fs::path& db, const std::string& name, std::string_view from,
                 std::string_view to) {
  SqlFile f(db);
  const std::string sql =
      replaced(*f.value("SELECT sql FROM sqlite_schema WHERE name = " + sql_text(name)), from, to);
  f.exec("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = " + sql_text(sql) +
         " WHERE name = " + sql_text(name) + "; PRAGMA writable_schema = OFF;");
  f.exec("PRAGMA schema_version = " +
         std::to_string(std::stol(*f.value("PRAGMA schema_version")) + 1));
}

// Rebuilds a table, rows and all, from `edit` of its stored text named planted_new.
void rebuild(SqlFile& f, const std::string& table,
             const std::function<std::string(std::string)>& edit) {
  const std::string sql =
      *f.value("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = " + sql_text(table));
  const std::string made = edit("CREATE TABLE planted_new " + sql.substr(sql.find('(')));
  f.exec("PRAGMA foreign_keys = OFF; BEGIN; " + made + "; INSERT INTO planted_new SELECT * FROM " +
         table + "; DROP TABLE " + table + "; ALTER TABLE planted_new RENAME TO " + table +
         "; COMMIT;");
}

void rebuild(const fs::path& db, const std::string& table, std::string_view from,
             std::string_view to) {
  SqlFile f(db);
  rebuild(f, table, [&](std::string sql) { return replaced(std::move(sql), from, to); });
}

// `count` views of `items` list items each, written straight into sqlite_schema so that
// nothing here parses them.
void plant_views(const fs::path& db, int count, int items) {
  SqlFile f(db);
  f.exec(
      "PRAGMA writable_schema = ON; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < " +
      std::to_string(count) +
      ") INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) SELECT 'view', "
      "'planted_' || i, 'planted_' || i, 0, 'CREATE VIEW planted_' || i || ' AS SELECT 1 IN "
      "(' || replace(printf('%.*c', " +
      std::to_string(items - 1) +
      ", 'x'), 'x', '1,') || '1)' FROM n; PRAGMA writable_schema = OFF;");
  f.exec("PRAGMA schema_version = " +
         std::to_string(std::stol(*f.value("PRAGMA schema_version")) + 1));
}

// The daemon's table text respelt: lower case, other spacing, quoted names.
std::string respelt(const std::string& create) {
  std::istringstream in(create);
  std::string line;
  std::getline(in, line);  // the head, one item a line after it
  std::string out = "create   table planted_new(";
  while (std::getline(in, line)) {
    line.erase(0, line.find_first_not_of(' '));
    const std::string word = line.substr(0, line.find_first_of(" ("));
    if (word != ")" && word != "PRIMARY" && word != "FOREIGN" && word != "UNIQUE") {
      line = '"' + word + '"' + line.substr(word.size());
    }
    out += "\n\t " + line;
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out = std::regex_replace(out, std::regex(R"(references (\w+)\((\w+)\))"),
                           "references \"$1\" ( \"$2\" )");
  out = std::regex_replace(out, std::regex(R"((key|unique)\((\w+))"), "$1 ( \"$2\"");
  return std::regex_replace(out, std::regex(", "), " ,  ");
}

// What lies under `top`: each file as its size and a hash, so that a failure names the
// file that changed without printing a database.
std::map<std::string, std::string> files_under(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& [name, what] : file_tree(top)) {
    out[name] = what.starts_with("file ") ? std::to_string(what.size() - 5) + " bytes, hash " +
                                                std::to_string(std::hash<std::string>{}(what))
                                          : what;
  }
  return out;
}

class PlantedStoreTest : public DaemonSandboxTest {
 protected:
  void SetUp() override {
    origin();
    measure_clean();
  }

  // The daemon's own store, with a transition in it, as it leaves it between requests.
  fs::path origin() {
    if (origin_.empty()) {
      origin_ = repo("origin");
      Call c = transition_call(origin_.string(), "origin");
      const Answer a = request(c.method, c.target, c.body, kAnswerCap);
      EXPECT_EQ(a.response.status, 200) << (a.answered ? a.response.body : "no answer");
    }
    return origin_;
  }
  fs::path clone(const std::string& name) const {
    const fs::path root = repo(name);
    fs::copy(origin_ / ".agent", root / ".agent", fs::copy_options::recursive);
    return root;
  }

  struct Answer {
    bool answered = false;  // within the wait given
    HttpResponse response;
    std::chrono::milliseconds took{};
  };
  // One request on a fresh connection, its answer awaited for `wait` at most, and longer
  // while answer_bound() rises with a machine that slowed meanwhile.
  Answer request(std::string_view method, const std::string& target, const std::string& body,
                 std::chrono::milliseconds wait, bool follow_bound = false) const {
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    };
    HttpConnection c = daemon_.connect();
    Headers headers;
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    c.send_all(c.format_request(method, target, body, headers));
    pollfd p{c.fd(), POLLIN, 0};
    Answer a;
    for (;;) {
      const auto left = wait - since();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1) break;
      if (!follow_bound || wait >= kAnswerCap || !measure_clean()) {
        a.took = since();
        return a;
      }
      wait = answer_bound();
    }
    a.response = c.read_response();
    a.took = since();
    a.answered = true;
    return a;
  }

  // A snapshot and a transition of a fresh copy of the origin, each the first request
  // for its store, as a planted one is. Returns whether the slowest so far rose.
  bool measure_clean() const {
    std::lock_guard lock(clean_mu_);
    const fs::path root = clone("clean-" + std::to_string(cleans_++));
    const Call move = transition_call(root.string(), "clean");
    const auto before = clean_;
    for (const Answer& a :
         {request("GET", "/runtime-snapshot?targetRoot=" + url_encode(root.string()), "",
                  kAnswerCap),
          request(move.method, move.target, move.body, kAnswerCap)}) {
      EXPECT_EQ(a.response.status, 200) << (a.answered ? a.response.body : "no answer");
      clean_ = std::max(clean_, a.answered ? a.took : kAnswerCap);
    }
    return clean_ > before;
  }
  std::chrono::milliseconds answer_bound() const {
    std::lock_guard lock(clean_mu_);
    return std::min(clean_bound(clean_), kAnswerCap);
  }

  // One request on a fresh connection. An answer over answer_bound(), measured again
  // when it is exceeded, comes back as status 0 with what happened in its body.
  HttpResponse timed(std::string_view method, const std::string& target,
                     const std::string& body = "") const {
    const Answer a = request(method, target, body, answer_bound(), true);
    const auto over = [&] {
      return " over the bound of " + std::to_string(answer_bound().count()) + " ms (" +
             std::to_string(kAnswerFactor) + " times a clean answer's " +
             std::to_string(clean_ms()) + " ms, at least " + std::to_string(kAnswerFloor.count()) +
             " ms)";
    };
    HttpResponse r = a.response;
    if (!a.answered) {
      r.body = "no answer within " + std::to_string(a.took.count()) + " ms," + over();
    } else if (a.took > answer_bound() && (measure_clean(), a.took > answer_bound())) {
      r.body = "answered " + std::to_string(r.status) + " after " + std::to_string(a.took.count()) +
               " ms," + over() + ": " + r.body;
      r.status = 0;
    }
    return r;
  }
  HttpResponse get(const std::string& route, const fs::path& root,
                   const std::string& query = "") const {
    return timed("GET", route + "?targetRoot=" + url_encode(root.string()) + query);
  }
  HttpResponse persist(const fs::path& root, const std::string& graph) const {
    return timed("POST", "/repo-graph",
                 R"({"targetRoot":)" + quoted_json(root.string()) + "," + graph + "}");
  }
  long clean_ms() const {
    std::lock_guard lock(clean_mu_);
    return static_cast<long>(clean_.count());
  }
  HttpResponse open(const fs::path& root) const {
    return timed("POST", "/open-target", R"({"targetRoot":)" + quoted_json(root.string()) + "}");
  }
  HttpResponse snapshot(const fs::path& root) const {
    return timed("GET", "/runtime-snapshot?targetRoot=" + url_encode(root.string()));
  }
  HttpResponse transition(const fs::path& root, const std::string& tag) const {
    Call c = transition_call(root.string(), tag);
    return timed(c.method, c.target, c.body);
  }
  // The events a transition tagged `tag` stored, or why they cannot be counted.
  static std::string events_of(const fs::path& root, const std::string& tag) {
    try {
      return *SqlFile(runtime_db_of(root))
                  .value("SELECT COUNT(*) FROM execution_events WHERE actor = " + sql_text(tag));
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  static std::string holds(const fs::path& root, const std::string& finding) {
    return "runtime database at " + runtime_db_of(root).string() + " holds " + finding;
  }

  fs::path origin_;
  mutable std::mutex clean_mu_;
  mutable int cleans_ = 0;
  mutable std::chrono::milliseconds clean_{0};  // the slowest clean answer yet
};

TEST_F(PlantedStoreTest, SuperJournalNamedByAPlantedJournalIsNeitherReadNorDeleted) {
  struct Form {
    const char* name;
    bool rollback_store;  // the clone's store switched out of WAL before the plant
    std::string head;     // what precedes the trailer
  };
  const Form forms[] = {
      {"junk journal beside a WAL store", false, junk(512)},
      {"junk journal beside a rollback store", true, junk(512)},
      {"journal with a valid header", false, journal_header()},
  };
  struct Victim {
    const char* name;
    const char* file;  // under a directory of its own
    void (*make)(const fs::path&);
  };
  const auto someone_elses = [](const fs::path& p) { write_file(p, "someone else's bytes"); };
  const Victim victims[] = {
      {"file", "victim", someone_elses},
      // Read whole, it would take a gigabyte; opened, a FIFO without a writer blocks.
      {"sparse gigabyte", "victim", [](const fs::path& p) { make_sparse_file(p, off_t{1} << 30); }},
      {"fifo", "victim", make_fifo},
      // Deleted, another store's hot journal would leave that store corrupt.
      {"another store's journal", ".agent/state/runtime.sqlite3-journal", someone_elses},
  };
  const auto state_of = [](const fs::path& p) -> std::string {
    const auto st = fs::symlink_status(p);
    if (fs::is_fifo(st)) return "fifo";
    if (!fs::is_regular_file(st)) return "gone";
    const auto size = fs::file_size(p);
    return size > 4096 ? "file of " + std::to_string(size) + " bytes" : "file " + read_file(p);
  };
  int n = 0;
  for (const Form& form : forms) {
    for (const Victim& victim : victims) {
      SCOPED_TRACE(std::string(form.name) + ", " + victim.name + " victim");
      const std::string tag = "super-" + std::to_string(n);
      const fs::path root = clone(tag);
      const fs::path target = sandbox_ / ("victim-" + std::to_string(n++)) / victim.file;
      fs::create_directories(target.parent_path());
      victim.make(target);
      const std::string before = state_of(target);
      if (form.rollback_store) {
        SqlFile(runtime_db_of(root)).exec("PRAGMA journal_mode = DELETE");
      }
      const fs::path journal = runtime_db_of(root).string() + "-journal";
      write_file(journal, form.head + super_journal_trailer(target.string()));
      const auto planted = files_under(root / ".agent");

      // Only a transaction over several databases leaves such a journal, and the daemon
      // never runs one: the target is refused, its files and the named one left alone.
      for (int attempt = 0; attempt < 2; ++attempt) {
        HttpResponse r = transition(root, tag);
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(r.body,
                  "runtime database companion " + journal.string() + " names a super-journal");
      }
      EXPECT_EQ(state_of(target), before);
      EXPECT_EQ(files_under(root / ".agent"), planted);
    }
  }
}

TEST_F(PlantedStoreTest, CompanionThatIsNoRegularFileIsRefusedAtOnce) {
  const auto message = [](const fs::path& companion) {
    return "runtime database companion " + companion.string() + " is not a regular file";
  };
  const auto journal_of = [](const fs::path& root) {
    return fs::path(runtime_db_of(root).string() + "-journal");
  };

  // As many FIFO journals as there are workers, all at once: none may hold a worker.
  const int workers = worker_count();
  std::vector<fs::path> clones;
  for (int i = 0; i < workers; ++i) {
    clones.push_back(clone("fifo-journal-" + std::to_string(i)));
    make_fifo(journal_of(clones.back()));
  }
  std::vector<HttpResponse> answers(clones.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clones.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = open(clones[i]); });
  }
  const HttpResponse health = timed("GET", "/health");
  const HttpResponse innocent = snapshot(repo("innocent"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(innocent.status, 200) << innocent.body;
  for (size_t i = 0; i < clones.size(); ++i) {
    EXPECT_EQ(answers[i].status, 500) << i;
    EXPECT_EQ(answers[i].body, message(journal_of(clones[i]))) << i;
  }

  // Each companion, each kind of file that is not a regular one.
  const fs::path victim = sandbox_ / "victim";
  write_file(victim, "someone else's bytes");
  const fs::path nowhere = sandbox_ / "made-by-link";
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const fs::path&)> plant;
    bool with_store = true;
  };
  const Case cases[] = {
      {"fifo wal", "-wal", make_fifo},
      {"fifo shm", "-shm", make_fifo},
      {"directory journal", "-journal", [](const fs::path& p) { fs::create_directories(p); }},
      {"journal linked to a file", "-journal",
       [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"wal linked to nowhere", "-wal", [&](const fs::path& p) { fs::create_symlink(nowhere, p); }},
      {"fifo journal beside no store", "-journal", make_fifo, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "companion-" + std::to_string(n++);
    const fs::path root = c.with_store ? clone(name) : repo(name);
    const fs::path companion = runtime_db_of(root).string() + c.suffix;
    fs::create_directories(companion.parent_path());
    c.plant(companion);
    const auto before = files_under(root);
    for (const HttpResponse& r : {snapshot(root), transition(root, name)}) {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.body, message(companion));
    }
    EXPECT_EQ(files_under(root), before);
  }
  EXPECT_EQ(read_file(victim), "someone else's bytes");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
}

TEST_F(PlantedStoreTest, SchemaThatComputesOrBendsWritesIsRefusedUnchanged) {
  // About a second and a half of CPU per evaluation, and 0 at the end of it.
  const std::string slow = "instr(printf('%.*c', 600000, 'x'), printf('%.*c', 300000, 'x') || 'y')";
  const std::string check = "UNIQUE(target_id, revision)";
  const auto ignore_nulls = [](const char* table, const char* last_column) {
    return [=](const fs::path& db) {
      edit_schema(db, table, last_column,
                  std::string(last_column) + "\n  zz INTEGER NOT NULL ON CONFLICT IGNORE,");
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string finding;
  };
  const Case cases[] = {
      {"table CHECK",
       [&](const fs::path& db) {
         edit_schema(db, "execution_events", check, check + ",\n  CHECK (" + slow + " = 0)");
       },
       "table execution_events with a CHECK constraint"},
      {"column CHECK",
       [&](const fs::path& db) {
         edit_schema(db, "repo_targets", "root_label TEXT NOT NULL,",
                     "root_label TEXT NOT NULL CHECK (root_label IS NULL OR " + slow + " = 0),");
       },
       "table repo_targets with a CHECK constraint"},
      {"three 100 MB texts in a CHECK",
       [&](const fs::path& db) {
         edit_schema(db, "execution_events", check,
                     check +
                         ",\n  CHECK (length(max(printf('%.*c', 100000000, 'x'), "
                         "printf('%.*c', 100000000, 'y'), printf('%.*c', 100000000, 'z'))) > 0)");
       },
       "table execution_events with a CHECK constraint"},
      {"DEFAULT expression on an extra column",
       [&](const fs::path& db) {
         edit_schema(db, "execution_events", "recorded_at TEXT NOT NULL,",
                     "recorded_at TEXT NOT NULL,\n  planted TEXT DEFAULT (" + slow + "),");
       },
       "table execution_events with a DEFAULT that is not a literal"},
      {"stored generated column",
       [&](const fs::path& db) {
         edit_schema(db, "execution_state", "updated_at TEXT NOT NULL,",
                     "updated_at TEXT NOT NULL,\n  planted INTEGER GENERATED ALWAYS AS (" + slow +
                         ") STORED,");
       },
       "table execution_state with a generated column"},
      // The index is built on a cheap expression of the same value, then the text changed.
      {"indexed virtual generated column",
       [&](const fs::path& db) {
         edit_schema(db, "decision_state", "updated_at TEXT NOT NULL,",
                     "updated_at TEXT NOT NULL,\n  planted INTEGER AS (0) VIRTUAL,");
         SqlFile(db).exec("CREATE INDEX planted_virtual ON decision_state(planted)");
         edit_schema(db, "decision_state", "AS (0)", "AS (" + slow + ")");
       },
       "table decision_state with a generated column"},
      {"expression index",
       [&](const fs::path& db) {
         SqlFile(db).exec("CREATE INDEX planted_expression ON state_revisions((revision * 0))");
         edit_schema(db, "planted_expression", "(revision * 0)", "(revision * 0 + " + slow + ")");
       },
       "index planted_expression on table state_revisions with an expression"},
      {"partial index",
       [&](const fs::path& db) {
         SqlFile(db).exec(
             "CREATE INDEX planted_partial ON execution_events(target_id) WHERE revision >= 0");
         edit_schema(db, "planted_partial", "revision >= 0", "revision >= 0 AND " + slow + " = 0");
       },
       "index planted_partial on table execution_events with a WHERE clause"},
      // Roots that differ in case would share one target.
      {"COLLATE on the root column",
       [&](const fs::path& db) {
         edit_schema(db, "repo_targets", "canonical_root TEXT UNIQUE",
                     "canonical_root TEXT COLLATE NOCASE UNIQUE");
       },
       "table repo_targets with a COLLATE clause"},
      {"unique COLLATE index",
       [&](const fs::path& db) {
         SqlFile(db).exec(
             "CREATE UNIQUE INDEX planted_nocase ON repo_targets(canonical_root COLLATE NOCASE)");
       },
       "index planted_nocase on table repo_targets with a COLLATE clause"},
      // Dropping the leftover table deletes its rows: each sets its child's default.
      {"foreign-key action on the table dropped at open",
       [&](const fs::path& db) {
         SqlFile(db).exec(
             "CREATE TABLE repo_graph_state (id INTEGER PRIMARY KEY, body TEXT); "
             "INSERT INTO repo_graph_state VALUES (1, 'a'), (2, 'b'), (3, 'c'); "
             "CREATE TABLE planted_child (x INTEGER DEFAULT (" +
             slow +
             ") REFERENCES repo_graph_state(id) ON DELETE SET DEFAULT); "
             "INSERT INTO planted_child VALUES (1), (2), (3);");
       },
       "table planted_child with a foreign key to repo_graph_state"},
      // A row the daemon writes without the extra value is dropped without an error.
      {"ON CONFLICT IGNORE on events",
       ignore_nulls("execution_events", "recorded_at TEXT NOT NULL,"),
       "table execution_events with an ON CONFLICT clause"},
      {"ON CONFLICT IGNORE on state", ignore_nulls("execution_state", "updated_at TEXT NOT NULL,"),
       "table execution_state with an ON CONFLICT clause"},
      {"ON CONFLICT IGNORE on decisions",
       ignore_nulls("decision_state", "updated_at TEXT NOT NULL,"),
       "table decision_state with an ON CONFLICT clause"},
      {"ON CONFLICT IGNORE on revisions",
       ignore_nulls("state_revisions", "recorded_at TEXT NOT NULL,"),
       "table state_revisions with an ON CONFLICT clause"},
      // An event of a revision already stored would replace the earlier one.
      {"revision key that replaces",
       [&](const fs::path& db) {
         edit_schema(db, "execution_events", check, check + " ON CONFLICT REPLACE");
       },
       "table execution_events with an ON CONFLICT clause"},
      {"events without their revision key",
       [&](const fs::path& db) { rebuild(db, "execution_events", ",\n  " + check, ""); },
       "table execution_events without UNIQUE(target_id, revision)"},
      {"decisions without their revision key",
       [&](const fs::path& db) {
         rebuild(db, "decision_state", "\n  PRIMARY KEY(target_id, revision),", "");
       },
       "table decision_state without PRIMARY KEY(target_id, revision)"},
      {"revisions without their revision key",
       [&](const fs::path& db) {
         rebuild(db, "state_revisions", "\n  PRIMARY KEY(target_id, revision),", "");
       },
       "table state_revisions without PRIMARY KEY(target_id, revision)"},
      // Aliases are written with INSERT OR IGNORE: each of these drops alias rows while
      // the persist answers 200.
      {"unique index over the alias revision",
       [&](const fs::path& db) {
         SqlFile(db).exec(
             "CREATE UNIQUE INDEX planted_unique ON repo_graph_aliases(graph_revision)");
       },
       "index planted_unique on table repo_graph_aliases with UNIQUE(graph_revision)"},
      {"UNIQUE over alias kinds",
       [&](const fs::path& db) {
         rebuild(db, "repo_graph_aliases", "canonical_node_id),",
                 "canonical_node_id),\n  UNIQUE(graph_revision, alias_kind),");
       },
       "table repo_graph_aliases with UNIQUE(graph_revision, alias_kind)"},
      {"NOT NULL on the canonical module",
       [&](const fs::path& db) {
         edit_schema(db, "repo_graph_aliases", "canonical_module_id TEXT,",
                     "canonical_module_id TEXT NOT NULL,");
       },
       "table repo_graph_aliases with NOT NULL on column canonical_module_id"},
      {"extra NOT NULL column on aliases",
       [&](const fs::path& db) {
         edit_schema(db, "repo_graph_aliases", "source TEXT NOT NULL,",
                     "source TEXT NOT NULL,\n  planted TEXT NOT NULL,");
       },
       "table repo_graph_aliases with NOT NULL on column planted without a DEFAULT"},
      // Every transition would store its event, then fail to read it back.
      {"event revision as TEXT",
       [&](const fs::path& db) {
         edit_schema(db, "execution_events", "revision INTEGER NOT NULL,",
                     "revision TEXT NOT NULL,");
       },
       "table execution_events with column revision of TEXT affinity, not INTEGER"},
      {"state reason as NUMERIC",
       [&](const fs::path& db) {
         edit_schema(db, "execution_state", "reason TEXT,", "reason NUMERIC,");
       },
       "table execution_state with column reason of NUMERIC affinity, not TEXT"},
      // The daemon's CREATE INDEX IF NOT EXISTS would leave its own index unmade.
      {"a daemon index's name on another table",
       [&](const fs::path& db) {
         SqlFile(db).exec(
             "DROP INDEX idx_repo_graph_nodes_kind; CREATE TABLE user_notes (x TEXT); "
             "CREATE INDEX idx_repo_graph_nodes_kind ON user_notes(x)");
       },
       "index idx_repo_graph_nodes_kind on table user_notes in place of the daemon's"},
      // Each row the daemon writes is written again into every index of its table.
      {"an index of the store's own on the graph nodes",
       [&](const fs::path& db) {
         SqlFile(db).exec("CREATE INDEX planted_amp ON repo_graph_nodes(attributes_json)");
       },
       "index planted_amp on daemon table repo_graph_nodes"},
      {"an index on the events' reason",
       [&](const fs::path& db) {
         SqlFile(db).exec("CREATE INDEX planted_reason ON execution_events(reason, task)");
       },
       "index planted_reason on daemon table execution_events"},
      {"the daemon's kind index under another name",
       [&](const fs::path& db) {
         SqlFile(db).exec(
             "DROP INDEX idx_repo_graph_nodes_kind; "
             "CREATE INDEX nodes_by_kind ON repo_graph_nodes(graph_revision, node_kind)");
       },
       "index nodes_by_kind on daemon table repo_graph_nodes"},
      {"view of 4 million items", [&](const fs::path& db) { plant_views(db, 1, 4'000'000); },
       "a schema too large to load"},
      {"500 views of 8,000 items", [&](const fs::path& db) { plant_views(db, 500, 8'000); },
       "a schema too large to load"},
      // Each entry under the entry bound; the whole load is not.
      {"20,000 views of 250 items", [&](const fs::path& db) { plant_views(db, 20'000, 250); },
       "a schema too large to load"},
  };

  origin();  // in the baseline
  const long baseline_kib = status_kib(daemon_.pid(), "VmHWM");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "schema-" + std::to_string(n++);
    const fs::path root = clone(tag);
    c.plant(runtime_db_of(root));
    const auto before = files_under(root / ".agent");

    const std::string message = holds(root, c.finding);
    const HttpResponse snap = snapshot(root);
    EXPECT_EQ(snap.status, 500) << snap.body;
    EXPECT_EQ(snap.body, message);
    const HttpResponse moved = transition(root, tag);
    EXPECT_EQ(moved.status, 500) << moved.body;
    EXPECT_EQ(moved.body, message);
    if (moved.status == 200) {
      EXPECT_EQ(events_of(root, tag), "1");
    }
    // Refused before the first write: not a byte of the store changed.
    EXPECT_EQ(files_under(root / ".agent"), before);
  }
  const long peak_kib = status_kib(daemon_.pid(), "VmHWM");
  EXPECT_LT(peak_kib, 256 * 1024) << "baseline " << baseline_kib << " KiB";
}

TEST_F(PlantedStoreTest, PlainPlantsAreServedAsBefore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::function<void(SqlFile&)> after;  // what must hold once served
  };
  const Case cases[] = {
      {"the daemon's own store", [](const fs::path&) {}, [](SqlFile&) {}},
      {"statistics from ANALYZE", [](const fs::path& db) { SqlFile(db).exec("ANALYZE"); },
       [](SqlFile& f) { EXPECT_NE(f.value("SELECT COUNT(*) FROM sqlite_stat1"), "0"); }},
      {"a table and an index of the user's",
       [](const fs::path& db) {
         SqlFile(db).exec(
             "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL); "
             "INSERT INTO notes (body) VALUES ('first'), ('second'); "
             "CREATE INDEX notes_by_body ON notes(body DESC, id)");
       },
       [](SqlFile& f) {
         EXPECT_EQ(f.rows("SELECT id, body FROM notes ORDER BY id"),
                   (std::vector<SqlFile::Row>{{"1", "first"}, {"2", "second"}}));
       }},
      {"every table respelt",
       [](const fs::path& db) {
         SqlFile f(db);
         const auto tables = f.rows(
             "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
         ASSERT_EQ(tables.size(), 14u);
         for (const auto& t : tables) rebuild(f, *t[0], respelt);
         ASSERT_EQ(f.value("SELECT COUNT(*) FROM sqlite_schema WHERE sql GLOB '*NOT NULL*' "
                           "AND name NOT LIKE 'sqlite_%'"),
                   "0");
       },
       [](SqlFile&) {}},
      {"SQLite's defaults spelt out",
       [](const fs::path& db) {
         rebuild(db, "derived_outputs", "path TEXT NOT NULL,\n  source_revision INTEGER,",
                 "path TEXT COLLATE BINARY NOT NULL ON CONFLICT ABORT,\n"
                 "  source_revision INTEGER DEFAULT (0),");
         SqlFile(db).exec(
             "ALTER TABLE derived_outputs ADD COLUMN planted TEXT NOT NULL DEFAULT ('x')");
       },
       [](SqlFile& f) {
         EXPECT_NE(f.value("SELECT COUNT(*) FROM derived_outputs WHERE planted = 'x'"), "0");
       }},
      {"quoted type names",
       [](const fs::path& db) {
         rebuild(db, "repo_targets", "id INTEGER PRIMARY KEY,\n  canonical_root TEXT",
                 "id \"INTEGER\" PRIMARY KEY,\n  canonical_root 'TEXT'");
         rebuild(db, "execution_events", "revision INTEGER NOT NULL,",
                 "revision [INTEGER] NOT NULL,");
       },
       [](SqlFile& f) {
         EXPECT_EQ(f.value("SELECT COUNT(*) FROM repo_targets WHERE id = rowid"),
                   f.value("SELECT COUNT(*) FROM repo_targets"));
       }},
      {"a unique index in place of the events' key",
       [](const fs::path& db) {
         rebuild(db, "execution_events", ",\n  UNIQUE(target_id, revision)", "");
         SqlFile(db).exec(
             "CREATE UNIQUE INDEX events_by_revision ON execution_events(target_id, revision)");
       },
       [](SqlFile&) {}},
      {"the obsolete graph table",
       [](const fs::path& db) {
         SqlFile(db).exec(
             "CREATE TABLE repo_graph_state (id INTEGER PRIMARY KEY, body TEXT); "
             "INSERT INTO repo_graph_state VALUES (1, 'old')");
       },
       [](SqlFile& f) {
         EXPECT_EQ(f.value("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'repo_graph_state'"),
                   "0");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "plain-" + std::to_string(n++);
    const fs::path root = clone(tag);
    c.plant(runtime_db_of(root));
    const HttpResponse snap = snapshot(root);
    EXPECT_EQ(snap.status, 200) << snap.body;
    const HttpResponse moved = transition(root, tag);
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(events_of(root, tag), "1");
    SqlFile f(runtime_db_of(root));
    c.after(f);
  }

  // A table with fewer columns than the daemon's is SQLite's to refuse, statement by
  // statement.
  const fs::path root = clone("fewer-columns");
  SqlFile(runtime_db_of(root)).exec("ALTER TABLE execution_events DROP COLUMN task");
  for (const HttpResponse& r : {snapshot(root), transition(root, "fewer")}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "table execution_events has no column named task");
  }
  EXPECT_EQ(events_of(root, "fewer"), "0");
}

// cp -al or rsync --link-dest copies of a working tree share their files' inodes: SQLite
// would write the other name's database, log or journal.
TEST_F(PlantedStoreTest, HardLinkedStoreFilesAreRefusedAndTheOtherNameKept) {
  int n = 0;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("runtime.sqlite3") + suffix);
    const std::string tag = "hard-link-" + std::to_string(n++);
    const fs::path root = clone(tag);
    const fs::path name = runtime_db_of(root).string() + suffix;
    const fs::path other = sandbox_ / (tag + "-other");
    if (*suffix == '\0') {
      fs::create_hard_link(name, other);  // the clone's store is another copy's too
    } else {
      write_file(other, "someone else's bytes");
      fs::create_hard_link(other, name);
    }
    const std::string before = read_file(other);
    const auto planted = files_under(root / ".agent");
    const std::string message =
        std::string(*suffix == '\0' ? "runtime database " : "runtime database companion ") +
        name.string() + " has more than one link";
    for (const HttpResponse& r : {snapshot(root), transition(root, tag)}) {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.body, message);
    }
    EXPECT_EQ(read_file(other), before);
    EXPECT_EQ(files_under(root / ".agent"), planted);
  }
}

// A store may hold graph rows at revisions no revision row has reached yet: the next
// persist must hold exactly its request's rows, and every answer be the clean store's.
TEST_F(PlantedStoreTest, GraphRowsAboveTheLatestRevisionTakeNoPartInTheNext) {
  const std::string graph =
      R"("sourceKind":"scan","compatibilityArtifacts":{},)"
      R"("modules":[{"moduleId":"m","displayLabel":"m","attributes":null}],)"
      R"("nodes":[{"nodeId":"n0","nodeKind":"file","path":"src/n0.cpp","moduleId":"m",)"
      R"("symbol":"s0","displayLabel":"n0","attributes":null},)"
      R"({"nodeId":"n1","nodeKind":"symbol","path":"src/n1.cpp","moduleId":"m",)"
      R"("symbol":"s1","displayLabel":"n1","attributes":null}],)"
      R"("edges":[{"edgeId":"e0","fromNodeId":"n0","toNodeId":"n1","edgeKind":"imports",)"
      R"("weight":null,"evidence":null}])";
  // What the persist and the queries answer, with the root, the graph revision and the
  // times that differ between two stores masked.
  const auto answers = [&](const fs::path& root) {
    std::string out;
    for (const HttpResponse& r :
         {persist(root, graph), get("/repo-graph/module", root, "&moduleId=m"),
          get("/repo-graph/file", root, "&path=src/evil.cpp"),
          get("/repo-graph/symbol", root, "&symbol=s0"), get("/repo-graph", root)}) {
      out += std::to_string(r.status) + " " + r.body + "\n";
    }
    out = std::regex_replace(out, std::regex(R"("graphRevision":\d+)"), R"("graphRevision":N)");
    out = std::regex_replace(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), "T");
    std::string masked;
    const std::string text = root.string();
    for (size_t at = 0, next; at < out.size(); at = next + text.size()) {
      next = out.find(text, at);
      masked += out.substr(at, next - at);
      if (next == std::string::npos) break;
      masked += "ROOT";
    }
    return masked;
  };
  const std::string clean = answers(clone("graph-clean"));
  ASSERT_NE(clean.find(R"("nodeId":"n1")"), std::string::npos) << clean;

  const std::string node =
      "INSERT INTO repo_graph_nodes VALUES (R, 'evil', 'file', 'src/evil.cpp', 'evilmod', 's0', "
      "'evil', 'cpp', '{\"planted\":true}');";
  const std::string edge =
      "INSERT INTO repo_graph_edges VALUES (R, 'e-evil', 'n0', 'evil', 'imports', 1.0, '{}');";
  const std::string module =
      "INSERT INTO repo_graph_modules VALUES (R, 'evilmod', 'evil', NULL, "
      "'{}');";
  // Keys the daemon writes with INSERT OR IGNORE: planted first, they would win.
  const std::string aliases =
      "INSERT INTO repo_graph_aliases VALUES (R, 'module', 'm', 'evil', 'evilmod', 100, 'x'), "
      "(R, 'module_id', 'm', 'n0', 'evilmod', 100, 'x'), (R, 'symbol', 's0', 'evil', NULL, 100, "
      "'x'), (R, 'path', 'src/evil.cpp', 'evil', 'evilmod', 100, 'x');";
  struct Case {
    const char* name;
    std::string rows;  // R stands for the revision they are planted at
    std::string revision;
  };
  const Case cases[] = {
      {"a node at the next revision", node, "1"},
      {"an edge at the next revision", edge, "1"},
      {"a module at the next revision", module, "1"},
      {"aliases at the next revision", aliases, "1"},
      {"a graph of each at the next revision", node + edge + module + aliases, "1"},
      {"a graph far above", node + edge + module + aliases, "1000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = clone("graph-planted-" + std::to_string(n++));
    SqlFile(runtime_db_of(root))
        .exec(std::regex_replace(c.rows, std::regex(R"(\(R,)"), "(" + c.revision + ","));
    EXPECT_EQ(answers(root), clean);
    // The planted rows stay where they were; the new revision lies past them.
    SqlFile f(runtime_db_of(root));
    EXPECT_EQ(f.value("SELECT MAX(graph_revision) FROM repo_graph_revisions"),
              std::to_string(std::stol(c.revision) + 1));
  }
}

// A planted row at the execution state's next revision fails the transition on the
// table's key, loudly, and nothing of it is stored.
TEST_F(PlantedStoreTest, ExecutionRowsAtTheNextRevisionFailTheTransition) {
  struct Case {
    const char* name;
    std::string row;
    std::string message;
  };
  // T and R stand for the clone's target and its next revision.
  const Case cases[] = {
      {"an event",
       "INSERT INTO execution_events (target_id, revision, event_type, lifecycle, "
       "blocked_by_json, artifacts_json, actor, recorded_at) VALUES (T, R, 'planted', 'idle', "
       "'[]', '{}', 'planted', 't')",
       "UNIQUE constraint failed: execution_events.target_id, execution_events.revision"},
      {"a decision",
       "INSERT INTO decision_state VALUES (T, R, 's', 'l', 'st', NULL, 'r', 't', 'd', 'null', "
       "'null', 'planted', 't')",
       "UNIQUE constraint failed: decision_state.target_id, decision_state.revision"},
      {"a state revision",
       "INSERT INTO state_revisions VALUES (T, R, 'planted', NULL, 'd', 0, 't')",
       "UNIQUE constraint failed: state_revisions.target_id, state_revisions.revision"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "next-revision-" + std::to_string(n++);
    const fs::path root = clone(tag);
    ASSERT_EQ(snapshot(root).status, 200);  // registered, at the origin's revision
    const std::string state =
        "SELECT revision FROM execution_state WHERE target_id = (SELECT id FROM repo_targets "
        "WHERE canonical_root = " +
        sql_text(root.string()) + ")";
    {
      SqlFile f(runtime_db_of(root));
      const std::string target =
          *f.value("SELECT id FROM repo_targets WHERE canonical_root = " + sql_text(root.string()));
      const std::string next = std::to_string(std::stol(*f.value(state)) + 1);
      f.exec(std::regex_replace(c.row, std::regex(R"(\(T, R,)"), "(" + target + ", " + next + ","));
    }
    const std::string before = *SqlFile(runtime_db_of(root)).value(state);
    const HttpResponse r = transition(root, tag);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, c.message);
    EXPECT_EQ(events_of(root, tag), "0");
    EXPECT_EQ(SqlFile(runtime_db_of(root)).value(state), before);
  }
}

// A fault the files carry fails every request the same way; the walk that found it is
// not made again while the files stay as they are.
TEST_F(PlantedStoreTest, FailedOpenAnswersTheSameUntilTheStoreChanges) {
  const fs::path root = clone("broken-overflow");
  plant_broken_overflow(runtime_db_of(root), 4 << 20);
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const HttpResponse& r : {snapshot(root), transition(root, "broken")}) {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.body, "database disk image is malformed");
    }
  }
  EXPECT_EQ(events_of(root, "broken"), "0");

  // Mended (the leftover table gone), the store is served again at once.
  {
    SqlFile f(runtime_db_of(root));
    f.exec(
        "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = "
        "'repo_graph_state'; PRAGMA writable_schema = OFF;");
    f.exec("PRAGMA schema_version = " +
           std::to_string(std::stol(*f.value("PRAGMA schema_version")) + 1));
  }
  EXPECT_EQ(snapshot(root).status, 200);
  EXPECT_EQ(transition(root, "mended").status, 200);
  EXPECT_EQ(events_of(root, "mended"), "1");
}

// A desktop whose /home is a link meets this on its first contact with a repository.
TEST_F(PlantedStoreTest, NewRootUnderALinkedParentIsServedOnItsFirstRequest) {
  fs::create_directories(sandbox_ / "real");
  fs::create_directory_symlink("real", sandbox_ / "home");
  int n = 0;
  for (const std::string method : {"snapshot", "transition", "open"}) {
    SCOPED_TRACE(method);
    const fs::path root = sandbox_ / "home" / ("new-" + std::to_string(n++)) / "repo";
    const HttpResponse r = method == "snapshot" ? snapshot(root)
                           : method == "open"   ? open(root)
                                                : transition(root, "linked");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_regular_file(
        runtime_db_of(sandbox_ / "real" / root.parent_path().filename() / "repo")));
  }
}

}  // namespace
}  // namespace quor::testing
