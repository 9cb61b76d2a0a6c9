// A cloned repository chooses everything under its ".agent" (git stores links), and a
// web page can make the browser send GETs to the daemon. Each attack is planted in a
// fresh repository, then the request: the daemon answers within the client's time
// limit, touches nothing at a link's target and keeps serving other clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_harness.h"
#include "support/daemon_sandbox.h"
#include "support/file_tree.h"
#include "support/process_status.h"
#include "support/runtime_calls.h"
#include "support/sql_file.h"
#include "support/state_digest.h"
#include "support/temp_dir.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLinkLoop = "Too many levels of symbolic links (os error 40)";

class HostileRepoTest : public DaemonSandboxTest {
 protected:
  static std::string target(const fs::path& root) {
    return R"("targetRoot":)" + quoted_json(root.string());
  }
  HttpResponse open(const fs::path& root) {
    return daemon_.post_json("/open-target", "{" + target(root) + "}");
  }
  HttpResponse snapshot(const fs::path& root) {
    return daemon_.get("/runtime-snapshot?targetRoot=" + url_encode(root.string()));
  }
  HttpResponse transition(const fs::path& root) {
    Call c = transition_call(root.string(), "t");
    return daemon_.post_json(c.target, c.body);
  }
  HttpResponse pack_set(const fs::path& root) {
    Call c = pack_set_call(root.string(), "p");
    return daemon_.post_json(c.target, c.body);
  }
  HttpResponse graph(const fs::path& root) {
    Call c = graph_call(root.string(), "g");
    return daemon_.post_json(c.target, c.body);
  }
  // A fresh client on a fresh connection still gets its answer.
  void expect_serving() {
    HttpConnection c = daemon_.connect();
    EXPECT_EQ(c.request("GET", "/health").status, 200);
  }
};

TEST_F(HostileRepoTest, CrossSiteBrowserGetIsRefused) {
  struct Case {
    const char* value;  // nullptr: no Sec-Fetch-Site field
    int status;
  };
  const Case cases[] = {
      {"cross-site", 403},  {"same-site", 403}, {"Cross-Site", 403}, {"", 403},
      {"same-origin", 200}, {"none", 200},      {nullptr, 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = repo("page-" + std::to_string(n++));
    Headers headers;
    if (c.value != nullptr) headers.emplace_back("Sec-Fetch-Site", c.value);
    HttpConnection conn = daemon_.connect();
    HttpResponse r = conn.request(
        "GET", "/runtime-snapshot?targetRoot=" + url_encode(root.string()), "", headers);
    const std::string name = c.value ? c.value : "(none)";
    EXPECT_EQ(r.status, c.status) << name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << name;
      EXPECT_FALSE(fs::exists(root / ".agent")) << name;
    }
  }
  // A refused value among several fields refuses the request.
  HttpConnection conn = daemon_.connect();
  EXPECT_EQ(conn.request("GET", "/health", "",
                         {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}})
                .status,
            403);
}

TEST_F(HostileRepoTest, LinkedStateDirectoryWritesNothingAtItsTarget) {
  // Another project with state of its own, which the link points at.
  const fs::path victim = repo("victim");
  ASSERT_EQ(open(victim).status, 200);
  ASSERT_EQ(transition(victim).status, 200);
  const auto before = file_tree(victim);

  for (const char* linked : {".agent", ".agent/state"}) {
    const fs::path root = repo(std::string("linked") +
                               (fs::path(linked).filename() == "state" ? "-state" : "-agent"));
    fs::create_directories((root / linked).parent_path());
    fs::create_symlink(victim / linked, root / linked);
    const std::string message = "failed to create " + (root / ".agent/state").string();
    for (const HttpResponse& r :
         {open(root), snapshot(root), transition(root), pack_set(root), graph(root)}) {
      EXPECT_EQ(r.status, 500) << linked;
      EXPECT_EQ(r.body, message) << linked;
    }
  }
  EXPECT_EQ(file_tree(victim), before);
  expect_serving();
}

TEST_F(HostileRepoTest, LinkedDatabaseFileIsNotOpened) {
  // Another application's SQLite file, and a link that points nowhere yet.
  const fs::path other = sandbox_ / "other-app.sqlite3";
  { std::ofstream touch(other); }
  {
    SqlFile app(other);
    app.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');");
  }
  const std::string other_bytes = read_file(other);
  const fs::path dangling_target = sandbox_ / "made-by-link.sqlite3";

  for (const fs::path& to : {other, dangling_target}) {
    const fs::path root = repo("db-link-" + to.stem().string());
    fs::create_directories(root / ".agent/state");
    fs::create_symlink(to, root / ".agent/state/runtime.sqlite3");
    HttpResponse r = open(root);
    EXPECT_EQ(r.status, 500) << to;
    EXPECT_EQ(r.body, "failed to open runtime database at " +
                          (root / ".agent/state/runtime.sqlite3").string())
        << to;
  }
  EXPECT_EQ(read_file(other), other_bytes);
  EXPECT_FALSE(fs::exists(sandbox_ / "other-app.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(dangling_target));
  expect_serving();
}

TEST_F(HostileRepoTest, SpecialLegacyFilesAreReadFailuresNotHangs) {
  const auto zero = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::create_symlink("/dev/zero", p);
  };
  const auto stdin_link = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::create_symlink("/dev/stdin", p);
  };
  const auto sparse = [](const fs::path& p) { make_sparse_file(p, off_t{1} << 30); };
  // The state file's failures carry its path; the other files' come as they are.
  struct Case {
    const char* name;
    const char* file;  // under .agent/state
    void (*plant)(const fs::path&);
    const char* cause;  // nullptr: "failed to read {path}"
  };
  const Case cases[] = {
      {"fifo state file", "execution-state.json", make_fifo, nullptr},
      {"sparse gigabyte state file", "execution-state.json", sparse, nullptr},
      {"fifo workflow", "workflow.json", make_fifo, "Invalid argument (os error 22)"},
      {"zero device", "workflow.json", zero, "Invalid argument (os error 22)"},
      {"standard input", "execution-plan.json", stdin_link, "Invalid argument (os error 22)"},
      {"sparse gigabyte plan", "execution-plan.json", sparse, "File too large (os error 27)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = repo("legacy-" + std::to_string(n++));
    const fs::path file = root / ".agent/state" / c.file;
    c.plant(file);
    const std::string message = c.cause ? c.cause : "failed to read " + file.string();
    // More requests than workers: a blocked worker per request would stall the rest.
    for (int i = 0; i < 10; ++i) {
      HttpResponse r = snapshot(root);
      EXPECT_EQ(r.status, 500) << c.name;
      EXPECT_EQ(r.body, message) << c.name;
    }
    expect_serving();
  }
}

TEST_F(HostileRepoTest, SpecialAliasFileFailsThePersist) {
  const fs::path root = repo("aliases");
  const fs::path file = root / ".agent/context/graph-aliases.json";
  make_sparse_file(file, off_t{1} << 30);
  HttpResponse r = graph(root);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to read " + file.string());
  SqlFile db(runtime_db_of(root));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM repo_graph_revisions"), "0");
  expect_serving();
}

TEST_F(HostileRepoTest, FifoAtAnOutputFileFailsItsWrite) {
  const fs::path root = repo("fifo-output");
  ASSERT_EQ(open(root).status, 200);
  const fs::path fifo = root / ".agent/state/decision-logic.json";
  make_fifo(fifo);
  const std::string body = "{" + target(root) + R"(,"outputs":["decision-logic"]})";
  // Without a reader, and with one: the open must not wait, the text must not go in.
  EXPECT_EQ(daemon_.post_json("/materialize-derived-outputs", body).status, 500);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(daemon_.post_json("/materialize-derived-outputs", body).status, 500);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  SqlFile db(runtime_db_of(root));
  EXPECT_EQ(db.value("SELECT freshness FROM derived_outputs WHERE output_name = 'decision-logic'"),
            "stale");
  // Other targets write their own outputs meanwhile.
  const fs::path other = repo("fifo-neighbour");
  EXPECT_EQ(open(other).status, 200);
  EXPECT_EQ(daemon_.post_json("/refresh-derived-outputs", "{" + target(other) + "}").status, 200);
  expect_serving();
}

TEST_F(HostileRepoTest, RevisionAtTheLimitDoesNotWrap) {
  const fs::path root = repo("wrap");
  write_file(root / ".agent/state/execution-state.json",
             R"({"artifactType":"quor-control/execution-state","version":1,)"
             R"("revision":9223372036854775807,"lifecycle":"running"})");
  ASSERT_EQ(open(root).status, 200);
  const std::string message =
      "execution-state revision 9223372036854775807 cannot advance: no 64-bit revision "
      "follows it";
  SqlFile db(runtime_db_of(root));
  const auto events = db.rows("SELECT * FROM execution_events");
  const auto revisions = db.rows("SELECT * FROM state_revisions");
  for (const HttpResponse& r : {transition(root), pack_set(root)}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message);
  }
  EXPECT_EQ(db.rows("SELECT * FROM execution_events"), events);
  EXPECT_EQ(db.rows("SELECT * FROM state_revisions"), revisions);
  EXPECT_EQ(db.value("SELECT revision FROM execution_state"), "9223372036854775807");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM repo_pack_selection"), "0");

  // A planted graph revision at the limit, likewise.
  ASSERT_EQ(graph(root).status, 200);
  db.exec("UPDATE repo_graph_revisions SET graph_revision = 9223372036854775807");
  Call changed = graph_call(root.string(), "other");
  HttpResponse r = daemon_.post_json(changed.target, changed.body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "graph revision 9223372036854775807 cannot advance: no 64-bit revision "
            "follows it");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM repo_graph_revisions"), "1");
  expect_serving();
}

// CPU time a process has used, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': utime and stime are
  // the 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return ticks;
}

// A cloned repository may ship its own database. Triggers and views in it never run:
// a trigger whose query never ends would pin a worker on every registration, and so
// would a view in place of a table the store reads.
TEST_F(HostileRepoTest, PlantedTriggersAndViewsRunNothing) {
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  struct Case {
    const char* name;
    std::string plant;
    int status;
  };
  const Case cases[] = {
      {"trigger",
       "CREATE TRIGGER planted_insert AFTER INSERT ON repo_targets BEGIN SELECT (" + endless +
           "SELECT count(*) FROM c); END; "
           "CREATE TRIGGER planted_update AFTER UPDATE ON repo_targets BEGIN SELECT (" +
           endless + "SELECT count(*) FROM c); END;",
       200},
      {"view",
       "DROP TABLE execution_state; CREATE VIEW execution_state AS " + endless +
           "SELECT x AS target_id, x AS revision, NULL AS operation_id, NULL AS task, "
           "NULL AS source_command, 'idle' AS lifecycle, NULL AS reason, NULL AS next_command, "
           "'[]' AS blocked_by_json, '{}' AS artifacts_json, NULL AS last_event_id, "
           "'' AS updated_at FROM c;",
       500},
  };
  const int workers = worker_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon's own database, planted, then cloned into fresh repositories.
    const fs::path origin = repo(std::string("origin-") + c.name);
    ASSERT_EQ(open(origin).status, 200);
    SqlFile(runtime_db_of(origin)).exec(c.plant);
    const std::string schema_sql = "SELECT type, name, sql FROM sqlite_schema ORDER BY name";
    const auto schema = SqlFile(runtime_db_of(origin)).rows(schema_sql);
    std::vector<fs::path> clones;
    for (int i = 0; i <= workers; ++i) {
      clones.push_back(repo(std::string("clone-") + c.name + "-" + std::to_string(i)));
      fs::copy(origin / ".agent", clones.back() / ".agent", fs::copy_options::recursive);
    }

    // One request, then as many at once as there are workers, each on a clone of its own.
    EXPECT_EQ(snapshot(clones[0]).status, c.status);
    std::vector<std::thread> threads;
    std::vector<int> statuses(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&, i] {
        HttpConnection conn = daemon_.connect();
        statuses[static_cast<size_t>(i)] =
            conn.request("POST", "/open-target",
                         "{" + target(clones[static_cast<size_t>(i) + 1]) + "}",
                         {{"Content-Type", "application/json"}})
                .status;
      });
    }
    expect_serving();
    EXPECT_EQ(snapshot(repo(std::string("innocent-") + c.name)).status, 200);
    for (auto& t : threads) t.join();
    for (int status : statuses) EXPECT_EQ(status, c.status);
    EXPECT_EQ(SqlFile(runtime_db_of(clones[0])).rows(schema_sql), schema);

    // Nothing goes on running once the answers are out.
    const long before = cpu_ticks(daemon_.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpu_ticks(daemon_.pid()) - before, ::sysconf(_SC_CLK_TCK) / 5);
  }
}

// ASan's use-after-return check (on by default in GCC 14's libasan, off in GCC 12's) gives
// every call a frame on a fake stack per worker, taking fresh pages until that stack wraps
// and keeping them: some 20 MiB for 200 requests, whatever the connections hold. A daemon
// measured for what it holds runs without it.
DaemonLaunch without_fake_stacks() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  DaemonLaunch launch;
  launch.env = {"ASAN_OPTIONS=" + value + "detect_stack_use_after_return=0"};
  return launch;
}

TEST_F(HostileRepoTest, LingeringConnectionsHoldNoBuffers) {
  DaemonHarness daemon(without_fake_stacks());
  constexpr int kConnections = 400;
  const std::string head =
      "POST /open-target HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
      "\r\nContent-Type: application/json\r\nContent-Length: 52428801\r\n\r\n";
  const std::string chunk(65536, 'x');
  std::vector<HttpConnection> conns;
  conns.reserve(kConnections);
  // One round first, so the daemon's own start-up growth is not counted.
  for (int round = 0; round < 2; ++round) {
    const long before = status_kib(daemon.pid(), "VmRSS");
    for (int i = 0; i < kConnections / 2; ++i) {
      HttpConnection c = daemon.connect();
      c.send_all(head);
      EXPECT_EQ(c.read_response().status, 413);
      c.send_all(chunk);  // what the drain has to take in
      conns.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long grown = status_kib(daemon.pid(), "VmRSS") - before;
    // A 64 KiB buffer each would be 12.5 MiB for this round.
    if (round == 1) {
      EXPECT_LT(grown, 6 * 1024) << "KiB for " << kConnections / 2;
    }
  }
  EXPECT_EQ(daemon.connect().request("GET", "/health").status, 200);
}

// Starts the daemon under an open-files limit and waits until it either serves with
// its metadata file written or has exited.
struct LimitedStart {
  bool running = false;
  bool metadata = false;
  int exit_status = -1;
  std::string err;
};

LimitedStart start_with_open_files(rlim_t limit) {
  TempDir dir;
  const fs::path metadata = dir / "daemon.json";
  const std::string err_path = (dir / "stderr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit r{limit, limit};
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &r);
    const std::string path = metadata.string();
    ::execl(kDaemonPath, kDaemonPath, "daemon", "--metadata-file", path.c_str(), nullptr);
    ::_exit(127);
  }
  LimitedStart out;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (read_file(metadata).find("\"metadataPath\"") != std::string::npos) {
      // A daemon that wrote its file must still be there a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exited) {
    out.running = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    out.exit_status = WEXITSTATUS(status);
  }
  out.metadata = fs::exists(metadata);
  out.err = read_file(err_path);
  return out;
}

TEST(StartUpLimitsTest, LowOpenFilesLimitEitherServesOrFailsBeforeAnyFile) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  for (rlim_t limit = 4; limit <= 2 * cpus; ++limit) {
    LimitedStart s = start_with_open_files(limit);
    if (s.running) {
      EXPECT_TRUE(s.metadata) << "limit " << limit;
    } else {
      EXPECT_EQ(s.exit_status, 101) << "limit " << limit << ": " << s.err;
      EXPECT_NE(s.err.find("Failed building the Runtime"), std::string::npos)
          << "limit " << limit << ": " << s.err;
      EXPECT_FALSE(s.metadata) << "limit " << limit;
    }
  }
}

}  // namespace
}  // namespace quor::testing
