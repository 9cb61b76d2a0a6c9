// In-process reference for the store routes: the store operations that the daemon's
// handlers call, on data shaped like the HTTP scenarios', at 1 and 8 threads.
//   quor_store_bench --data=DIR [--events=ROOT] [--graph=DIR] [--persist-count=N]
//                    [--groups=snapshot,transition,events,packs,materialize,graph_persist,
//                              graph_query]
//                    [--memstatus=on] [flags]
// DIR receives the targets it creates; --events names a target seeded by quor_bench_seed;
// --graph names the directory gen_graph.py wrote; --groups limits the run (and its set-up)
// to those groups. SQLite's memory statistics are off, as in the daemon, unless
// --memstatus=on keeps SQLite's default (the reference without the switch). Operations that have
// not landed yet are listed on stderr as not yet available, and their benchmarks are left out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_util.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store_ops.h"

namespace {

namespace fs = std::filesystem;

// Command-line settings: data is where new targets are created, events and graph are optional
// inputs, persist_count is the fixed iteration count of the persist benchmarks, and groups is the
// comma-separated filter.
struct Config {
  std::string data;
  std::string events;
  std::string graph;
  int64_t persist_count = 1;
  std::string groups;

  // Matches whole items only. For groups = "events,packs", wants("packs") reads "events", drops
  // seven characters (the item plus its comma), then reads "packs", because find returns npos on
  // the last item and substr takes the rest; wants("event") matches nothing. An empty filter
  // admits every group.
  bool wants(std::string_view group) const {
    if (groups.empty()) return true;
    std::string_view rest = groups;
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(','));
      if (item == group) return true;
      // min stops the last item, which has no trailing comma, from removing more than what is
      // left.
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    }
    return false;
  }
};
Config config;

void not_available(std::string_view benchmarks, std::string_view why) {
  // %.*s with an explicit length, because a string_view need not end in a null character.
  std::fprintf(stderr, "store_bench: not yet available: %.*s (%.*s)\n",
               static_cast<int>(benchmarks.size()), benchmarks.data(), static_cast<int>(why.size()),
               why.data());
}

#ifdef QUOR_BENCH_HAVE_RECORDS

// A directory under --data, created up front so no two threads race to create it.
std::string target(std::string_view name) {
  // fs::canonical requires the path to exist, so it is created first; the result is absolute with
  // symlinks resolved, and repeated calls with one name give the same path.
  fs::path p = fs::path(config.data) / name;
  fs::create_directories(p);
  return fs::canonical(p).string();
}

std::vector<std::string> targets(std::string_view prefix, int count) {
  std::vector<std::string> roots;
  for (int i = 0; i < count; ++i) {
    char name[64];
    // Two-digit index: prefix "snapshot-t" and i = 3 give "snapshot-t03".
    std::snprintf(name, sizeof name, "%.*s%02d", static_cast<int>(prefix.size()), prefix.data(), i);
    roots.push_back(target(name));
  }
  return roots;
}

// Wall-clock time and microsecond units; the persist benchmarks set milliseconds after this call,
// which overrides the unit.
benchmark::internal::Benchmark* shape(benchmark::internal::Benchmark* b) {
  return b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

using quor::bench::Latencies;
using quor::bench::linked;

// Times each call of op (returning a quor::Result). Failures end the run unless
// tolerated, in which case they are counted; p50/p99 are averaged over the threads.
template <class Op>
void timed_loop(benchmark::State& state, Op op, bool tolerate_errors = false) {
  // Each call's latency is recorded, including a failing one. A failure that is not tolerated
  // reports its message through SkipWithError and leaves the loop, so the counters cover only the
  // calls made so far.
  Latencies latencies;
  latencies.reserve(1 << 16);
  double errors = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = op();
    auto elapsed = std::chrono::steady_clock::now() - start;
    latencies.add(std::chrono::duration<double, std::micro>(elapsed).count());
    if (!result) {
      errors += 1;
      if (!tolerate_errors) {
        state.SkipWithError(result.error().message().c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  // p50 and p99 are per-thread values flagged kAvgThreads so the report averages them over
  // threads; errors carries no such flag.
  state.counters["p50_us"] =
      benchmark::Counter(latencies.percentile(50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(latencies.percentile(99), benchmark::Counter::kAvgThreads);
  state.counters["errors"] = benchmark::Counter(errors);
}

template <class T>
T must_read_body(const std::string& text) {
  // Parses the same JSON body the HTTP route would receive; a body that does not parse ends the
  // program with status 2 during set-up.
  auto record = quor::json::read_body<T>(text);
  if (!record) {
    std::fprintf(stderr, "store_bench: bad request body: %s\n", record.error().to_string().c_str());
    std::exit(2);
  }
  return std::move(*record);
}

template <class T>
T must_read_query(const std::string& text) {
  // The same for a URL query string; the failing text is printed along with the message.
  auto record = quor::json::read_query<T>(text);
  if (!record) {
    std::fprintf(stderr, "store_bench: bad query %s: %s\n", text.c_str(),
                 record.error().message().c_str());
    std::exit(2);
  }
  return std::move(*record);
}

quor::TransitionExecutionStateRequest transition_request(const std::string& root) {
  return must_read_body<quor::TransitionExecutionStateRequest>(quor::bench::transition_body(root));
}

void add_snapshot_benchmarks() {
  // When the store operation is not linked in, it is reported on stderr and no snapshot benchmark
  // is registered.
  if (!linked(&quor::db::get_runtime_snapshot)) {
    return not_available("snapshot_warm, snapshot_distinct", "db::get_runtime_snapshot");
  }
  // Static, so the targets are created once at registration, before any thread runs, and the
  // lambdas that capture nothing can reach them.
  static const std::string warm = target("snapshot-warm");
  static const std::vector<std::string> distinct = targets("snapshot-t", 64);
  // The first call creates and bootstraps a target: keep it out of the timings.
  (void)quor::db::get_runtime_snapshot(warm);
  for (const auto& root : distinct) (void)quor::db::get_runtime_snapshot(root);

  shape(benchmark::RegisterBenchmark("snapshot_warm",
                                     [](benchmark::State& state) {
                                       timed_loop(state, [] {
                                         return quor::db::get_runtime_snapshot(warm);
                                       });
                                     }))
      ->Threads(1)
      ->Threads(8);

  shape(benchmark::RegisterBenchmark("snapshot_distinct", [](benchmark::State& state) {
    // Thread t starts at target 8t and walks forward modulo 64: with 8 threads, thread 3 calls 24,
    // 25, … 63, 0, …, so the threads start on different targets.
    size_t next = static_cast<size_t>(state.thread_index()) * 8;
    timed_loop(state, [&] { return quor::db::get_runtime_snapshot(distinct[next++ % 64]); });
  }))->Threads(8);
}

void add_transition_benchmarks() {
  if (!linked(&quor::db::transition_execution_state)) {
    return not_available("transition_distinct, transition_one_target",
                         "db::transition_execution_state");
  }
  static const std::vector<std::string> one = targets("transition-1-", 1);
  static const std::vector<std::string> eight = targets("transition-8-", 8);
  static const std::string shared = target("transition-one");

  // Each thread owns one target, as each wrk connection does.
  shape(benchmark::RegisterBenchmark(
            "transition_distinct",
            [](benchmark::State& state) {
              // One target for the single-thread run and eight for the eight-thread run, indexed
              // by thread, so no two threads write to one target.
              const auto& roots = state.threads() == 1 ? one : eight;
              auto request = transition_request(roots[static_cast<size_t>(state.thread_index())]);
              (void)quor::db::transition_execution_state(request);  // bootstrap, untimed
              timed_loop(state, [&] { return quor::db::transition_execution_state(request); });
            }))
      ->Threads(1)
      ->Threads(8);

  // All threads on one target: losers of a revision race fail, which is counted.
  shape(benchmark::RegisterBenchmark("transition_one_target", [](benchmark::State& state) {
    // The request is parsed per thread outside the timed loop, so only the store call is measured.
    auto request = transition_request(shared);
    timed_loop(
        state, [&] { return quor::db::transition_execution_state(request); }, true);
  }))->Threads(8);
  (void)quor::db::transition_execution_state(transition_request(shared));
}

void add_event_benchmarks() {
  if (!linked(&quor::db::list_execution_events)) {
    return not_available("execution_events", "db::list_execution_events");
  }
  if (config.events.empty()) return not_available("execution_events", "no --events target");
  // Built from the URL-encoded root, the way the route receives it. A first, untimed call checks
  // the target and prints its size; if it fails, both benchmarks are left out.
  static const auto query = must_read_query<quor::ListExecutionEventsQuery>(
      "targetRoot=" + quor::bench::url_encode(config.events));
  auto first = quor::db::list_execution_events(query);
  if (!first) return not_available("execution_events", first.error().message());
  std::fprintf(stderr, "store_bench: events target holds %zu events\n", first->events.size());

  shape(benchmark::RegisterBenchmark("execution_events",
                                     [](benchmark::State& state) {
                                       timed_loop(state, [] {
                                         return quor::db::list_execution_events(query);
                                       });
                                     }))
      ->Threads(1)
      ->Threads(8);
  // The same with the answer text the route sends.
  shape(benchmark::RegisterBenchmark("execution_events_answer",
                                     [](benchmark::State& state) {
                                       // Returns the text's length as a Result so timed_loop can
                                       // check it; DoNotOptimize keeps the written text from being
                                       // discarded.
                                       timed_loop(state, []() -> quor::Result<size_t> {
                                         auto list = quor::db::list_execution_events(query);
                                         if (!list) return std::unexpected(list.error());
                                         std::string text = quor::json::write_sorted(*list);
                                         benchmark::DoNotOptimize(text.data());
                                         return text.size();
                                       });
                                     }))
      ->Threads(1)
      ->Threads(8);
}

// Each thread owns one target and alternates between two packs, so every timed call
// records a change (selecting the pack already selected records nothing).
void add_pack_benchmarks() {
  if (!linked(&quor::db::set_repo_pack_selection)) {
    return not_available("pack_set_distinct", "db::set_repo_pack_selection");
  }
  static const std::vector<std::string> roots = targets("pack-", 8);
  shape(benchmark::RegisterBenchmark(
            "pack_set_distinct",
            [](benchmark::State& state) {
              const std::string& root = roots[static_cast<size_t>(state.thread_index())];
              // Index 0 selects pack b and index 1 pack a. After the untimed call leaves a
              // selected, next starts at 0, so the timed calls switch to b, then a, then b, and so
              // on.
              const quor::SetRepoPackSelectionRequest requests[] = {
                  must_read_body<quor::SetRepoPackSelectionRequest>(
                      quor::bench::pack_set_body(root, "bench-pack-b")),
                  must_read_body<quor::SetRepoPackSelectionRequest>(
                      quor::bench::pack_set_body(root, "bench-pack-a")),
              };
              // Untimed: bootstraps the target and leaves pack a selected.
              auto last = quor::db::set_repo_pack_selection(requests[1]);
              // Last revision seen, or 0 when the bootstrap call failed. A timed call whose
              // revision does not exceed it counts as a failure and, since errors are not
              // tolerated here, ends the benchmark.
              int64_t revision = last ? last->revision : 0;
              size_t next = 0;
              timed_loop(state, [&]() -> quor::Result<int64_t> {
                auto snapshot = quor::db::set_repo_pack_selection(requests[next++ % 2]);
                if (!snapshot) return std::unexpected(snapshot.error());
                if (snapshot->revision <= revision) return quor::fail("pack set recorded nothing");
                revision = snapshot->revision;
                return revision;
              });
            }))
      ->Threads(1)
      ->Threads(8);
}

// Targets with this many revisions (so the event log has as many lines); the HTTP
// scenario seeds its targets to the same.
constexpr int64_t kMaterializeRevision = 20;

void add_materialize_benchmarks() {
  if (!linked(&quor::db::materialize_derived_outputs)) {
    return not_available("materialize_distinct", "db::materialize_derived_outputs");
  }
  if (!linked(&quor::db::transition_execution_state) || !linked(&quor::db::get_runtime_snapshot)) {
    return not_available("materialize_distinct", "transitions, to seed the targets");
  }
  static const std::vector<std::string> roots = targets("materialize-", 8);
  // Transitions repeat until the snapshot's revision reaches kMaterializeRevision, so each of the
  // 8 targets ends at revision 20 or more; a failed snapshot or transition stops the loop and
  // leaves the benchmark out.
  for (const auto& root : roots) {
    auto snapshot = quor::db::get_runtime_snapshot(root);
    auto request = transition_request(root);
    while (snapshot && snapshot->revision < kMaterializeRevision) {
      snapshot = quor::db::transition_execution_state(request);
    }
    if (!snapshot) return not_available("materialize_distinct", snapshot.error().message());
  }
  shape(benchmark::RegisterBenchmark(
            "materialize_distinct",
            [](benchmark::State& state) {
              // Each thread materialises the target at its own index with the same request on
              // every call; the single-thread run uses the first target.
              auto request = must_read_body<quor::MaterializeDerivedOutputsRequest>(
                  quor::bench::materialize_body(roots[static_cast<size_t>(state.thread_index())]));
              timed_loop(state, [&] { return quor::db::materialize_derived_outputs(request); });
            }))
      ->Threads(1)
      ->Threads(8);
}

// The generated graph as a request; the root is set per use.
const quor::PersistRepoGraphRequest& graph_request() {
  // Built once: the appended text closes an open string and the object so the prefix parses, and
  // callers then overwrite target_root. An unreadable or empty file ends the program with status
  // 2.
  static const quor::PersistRepoGraphRequest request = [] {
    std::string prefix = quor::bench::slurp(config.graph + "/graph-body.prefix");
    if (prefix.empty()) {
      std::fprintf(stderr, "store_bench: %s/graph-body.prefix is missing\n", config.graph.c_str());
      std::exit(2);
    }
    return must_read_body<quor::PersistRepoGraphRequest>(prefix + "placeholder\"}");
  }();
  return request;
}

void add_graph_persist_benchmark() {
  if (!linked(&quor::db::persist_repo_graph)) {
    return not_available("graph_persist", "db::persist_repo_graph");
  }
  if (config.graph.empty()) return not_available("graph_persist", "no --graph directory");
  // Called here so a missing graph file ends the program during set-up, not partway through a run.
  graph_request();

  // Every iteration writes a whole revision into a target of its own.
  shape(benchmark::RegisterBenchmark(
            "graph_persist",
            [](benchmark::State& state) {
              // Shared by every run of this benchmark, so each iteration writes a fresh
              // graph-persist-N path under --data, with N counting from 1; only the root of the
              // copied request changes.
              static std::atomic<int> next{0};
              quor::PersistRepoGraphRequest request = graph_request();
              timed_loop(state, [&] {
                request.target_root =
                    (fs::path(config.data) / ("graph-persist-" + std::to_string(++next))).string();
                return quor::db::persist_repo_graph(request);
              });
            }))
      ->Iterations(config.persist_count)
      ->Unit(benchmark::kMillisecond);
}

// The rows one persist of the generated graph writes, as text, read back from a
// persisted target: the floor of a persist is inserting exactly these.
struct GraphRows {
  // insert has one placeholder per column; cells holds the values row after row, so row r, column
  // c sits at r * columns + c (with 3 columns, index 7 is row 2, column 1).
  struct Table {
    std::string insert;
    int columns = 0;
    std::vector<std::variant<std::monostate, int64_t, double, std::string>> cells;  // row-major
  };
  std::vector<Table> tables;
};

const GraphRows& graph_rows() {
  // Built once: persists the graph into its own target, then reads every row of these seven tables
  // back with SELECT *; a failed persist exits with status 2.
  static const GraphRows rows = [] {
    GraphRows out;
    quor::PersistRepoGraphRequest request = graph_request();
    request.target_root = target("graph-persist-rows");
    if (auto persisted = quor::db::persist_repo_graph(request); !persisted) {
      std::fprintf(stderr, "store_bench: %s\n", persisted.error().message().c_str());
      std::exit(2);
    }
    const std::string file = request.target_root + "/.agent/state/runtime.sqlite3";
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (const char* name :
         {"repo_targets", "repo_graph_revisions", "repo_graph_aliases", "repo_graph_modules",
          "repo_graph_nodes", "repo_graph_edges", "repo_graph_events"}) {
      GraphRows::Table table;
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + name).c_str(), -1, &stmt, nullptr);
      table.columns = sqlite3_column_count(stmt);
      table.insert = std::string("INSERT INTO ") + name + " VALUES (";
      // Three columns give VALUES (?, ?, ?).
      for (int c = 0; c < table.columns; ++c) table.insert += c ? ", ?" : "?";
      table.insert += ")";
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < table.columns; ++c) {
          // Each cell keeps the storage type of its stored value; a BLOB falls to the default
          // branch and is copied as text with its byte length.
          switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
              table.cells.emplace_back(int64_t{sqlite3_column_int64(stmt, c)});
              break;
            case SQLITE_FLOAT:
              table.cells.emplace_back(sqlite3_column_double(stmt, c));
              break;
            case SQLITE_NULL:
              table.cells.emplace_back();
              break;
            default:
              table.cells.emplace_back(
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                              static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
          }
        }
      }
      sqlite3_finalize(stmt);
      out.tables.push_back(std::move(table));
    }
    sqlite3_close_v2(db);
    return out;
  }();
  return rows;
}

// The same rows through one prepared statement per table in one transaction, on a
// connection set up as the store sets up its own, into a fresh target.
quor::Result<int64_t> insert_graph_rows(const GraphRows& rows, const std::string& root) {
  // Opens through the store's open_connection, so the set-up matches the store's own. BEGIN
  // IMMEDIATE takes the write lock at the start, and one COMMIT ends the run; the result is the
  // number of rows inserted across all tables.
  QUOR_TRY(auto conn, quor::db::open_connection(root));
  sqlite3* db = conn.handle();
  QUOR_CHECK(conn.exec_batch("BEGIN IMMEDIATE"));
  int64_t inserted = 0;
  for (const auto& table : rows.tables) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, table.insert.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(quor::db::sqlite_error(db));
    }
    // Walks the row-major cells one row at a time, binding column c to parameter c + 1 because
    // SQLite numbers parameters from 1.
    for (size_t at = 0; at < table.cells.size(); at += static_cast<size_t>(table.columns)) {
      for (int c = 0; c < table.columns; ++c) {
        const auto& cell = table.cells[at + static_cast<size_t>(c)];
        if (const auto* n = std::get_if<int64_t>(&cell)) {
          sqlite3_bind_int64(stmt, c + 1, *n);
        } else if (const auto* d = std::get_if<double>(&cell)) {
          sqlite3_bind_double(stmt, c + 1, *d);
        } else if (const auto* t = std::get_if<std::string>(&cell)) {
          // SQLITE_STATIC, because the cell strings live in the static GraphRows and outlive the
          // step.
          sqlite3_bind_text(stmt, c + 1, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(stmt, c + 1);
        }
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        sqlite3_finalize(stmt);
        return std::unexpected(quor::db::sqlite_error(db));
      }
      // reset lets the same statement run for the next row, whose bindings replace these.
      sqlite3_reset(stmt);
      ++inserted;
    }
    sqlite3_finalize(stmt);
  }
  QUOR_CHECK(conn.exec_batch("COMMIT"));
  return inserted;
}

void add_graph_insert_reference() {
  // Gives no not-available notice; the graph_persist registration, run for the same group, reports
  // the same missing pieces.
  if (!linked(&quor::db::persist_repo_graph)) return;
  if (config.graph.empty()) return;
  // Builds the rows at registration so the persist and read-back behind them are not timed.
  graph_rows();
  shape(benchmark::RegisterBenchmark("graph_persist_raw_insert",
                                     [](benchmark::State& state) {
                                       static std::atomic<int> next{0};
                                       // target() runs inside the timed call, so creating each
                                       // graph-raw-N directory is part of every sample.
                                       timed_loop(state, [&] {
                                         return insert_graph_rows(
                                             graph_rows(),
                                             target("graph-raw-" + std::to_string(++next)));
                                       });
                                     }))
      ->Iterations(config.persist_count)
      ->Unit(benchmark::kMillisecond);
}

using QueryOp = quor::Result<quor::RepoGraphNodeResult> (*)(const quor::RepoGraphQuery&);

void add_graph_query_benchmarks() {
  struct Kind {
    const char* name;
    QueryOp op;
  };
  // Each kind pairs a name with its query operation; a null entry marks an operation that is not
  // linked in, which gets a notice and no benchmark.
  static const Kind kinds[] = {
      {"node", &quor::db::query_repo_graph_node},
      {"file", &quor::db::query_repo_graph_file},
      {"module", &quor::db::query_repo_graph_module},
      {"symbol", &quor::db::query_repo_graph_symbol},
      {"neighbors", &quor::db::query_repo_graph_neighbors},
      {"impact", &quor::db::query_repo_graph_impact},
  };
  if (!linked(&quor::db::persist_repo_graph)) {
    return not_available("graph_query_*", "db::persist_repo_graph, to load the graph");
  }
  if (config.graph.empty()) return not_available("graph_query_*", "no --graph directory");

  // Static, so the lambdas registered below reach the root and the per-kind samples without
  // capturing them.
  static std::string root;
  static std::vector<std::vector<quor::RepoGraphQuery>> samples(std::size(kinds));
  bool loaded = false;
  for (size_t k = 0; k < std::size(kinds); ++k) {
    std::string name = std::string("graph_query_") + kinds[k].name;
    if (!kinds[k].op) {
      not_available(name, std::string("db::query_repo_graph_") + kinds[k].name);
      continue;
    }
    // The graph is persisted once into graph-query, on the first kind whose operation is present;
    // if that fails, no graph query benchmark is registered.
    if (!loaded) {
      root = target("graph-query");
      quor::PersistRepoGraphRequest request = graph_request();
      request.target_root = root;
      if (auto persisted = quor::db::persist_repo_graph(request); !persisted) {
        return not_available("graph_query_*", persisted.error().message());
      }
      loaded = true;
    }
    // Each line is a kind, a tab and a query string; a line for this kind, symbol<TAB>Q for
    // example, becomes the query targetRoot=<encoded root>&Q. The file is read again for every
    // kind.
    std::string tsv = quor::bench::slurp(config.graph + "/graph-queries.tsv");
    std::string_view rest = tsv;
    std::string prefix = std::string(kinds[k].name) + "\t";
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (!line.starts_with(prefix)) continue;
      samples[k].push_back(
          must_read_query<quor::RepoGraphQuery>("targetRoot=" + quor::bench::url_encode(root) +
                                                "&" + std::string(line.substr(prefix.size()))));
    }
    shape(benchmark::RegisterBenchmark(
              name.c_str(),
              [k](benchmark::State& state) {
                const auto& mine = samples[k];
                // Thread t starts 97t samples in and cycles modulo the sample count, so threads
                // begin at different queries.
                size_t next = static_cast<size_t>(state.thread_index()) * 97;
                timed_loop(state, [&] { return kinds[k].op(mine[next++ % mine.size()]); });
              }))
        ->Threads(1)
        ->Threads(8);
  }
  // graph_status and the floor need the persisted graph, so they are registered only when it
  // loaded.
  if (!loaded) return;
  if (linked(&quor::db::get_repo_graph_status)) {
    shape(benchmark::RegisterBenchmark("graph_status", [](benchmark::State& state) {
      timed_loop(state, [] { return quor::db::get_repo_graph_status(root); });
    }))->Threads(1);
  }
  // The floor of every graph answer: a fresh connection counting the latest revision's
  // alias rows, nothing else.
  shape(benchmark::RegisterBenchmark("graph_alias_count_floor", [](benchmark::State& state) {
    const std::string file = root + "/.agent/state/runtime.sqlite3";
    timed_loop(state, [&]() -> quor::Result<int64_t> {
      sqlite3* db = nullptr;
      // A new connection per call, opened without SQLite's per-connection mutex because only this
      // call uses it.
      int rc =
          sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      // -1 marks a failure at any step; finalize and close accept the null handles an earlier
      // failure leaves, so the cleanup below always runs.
      int64_t n = -1;
      sqlite3_stmt* stmt = nullptr;
      if (rc == SQLITE_OK &&
          sqlite3_prepare_v2(db,
                             "SELECT COUNT(*) FROM repo_graph_aliases WHERE graph_revision = "
                             "(SELECT MAX(graph_revision) FROM repo_graph_revisions)",
                             -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
      sqlite3_close_v2(db);
      if (n < 0) return quor::fail("alias count failed");
      return n;
    });
  }))->Threads(1);
}

#endif  // QUOR_BENCH_HAVE_RECORDS

}  // namespace

int main(int argc, char** argv) {
  // Taken before the other flags and before any benchmark opens a connection; any value other than
  // on, absence included, applies configure_sqlite, whose failure ends the program with status 2.
  if (quor::bench::take_flag(argc, argv, "memstatus") != "on") {
    if (auto configured = quor::db::configure_sqlite(); !configured) {
      std::fprintf(stderr, "store_bench: %s\n", configured.error().message().c_str());
      return 2;
    }
  }
  config.data = quor::bench::take_flag(argc, argv, "data");
  config.events = quor::bench::take_flag(argc, argv, "events");
  config.graph = quor::bench::take_flag(argc, argv, "graph");
  config.groups = quor::bench::take_flag(argc, argv, "groups");
  if (auto n = quor::bench::take_flag(argc, argv, "persist-count"); !n.empty()) {
    // Raised to at least one iteration.
    config.persist_count = std::max<int64_t>(1, std::stoll(n));
  }
  if (config.data.empty()) {
    std::fprintf(stderr,
                 "usage: %s --data=DIR [--events=ROOT] [--graph=DIR] "
                 "[--persist-count=N] [--groups=G,...] [benchmark flags]\n",
                 argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
#ifdef QUOR_BENCH_HAVE_RECORDS
  // A group left out by --groups also skips its set-up, such as creating targets or persisting the
  // graph.
  if (config.wants("snapshot")) add_snapshot_benchmarks();
  if (config.wants("transition")) add_transition_benchmarks();
  if (config.wants("events")) add_event_benchmarks();
  if (config.wants("packs")) add_pack_benchmarks();
  if (config.wants("materialize")) add_materialize_benchmarks();
  if (config.wants("graph_persist")) add_graph_persist_benchmark();
  // The raw-insert reference belongs to the graph_persist group as well.
  if (config.wants("graph_persist")) add_graph_insert_reference();
  if (config.wants("graph_query")) add_graph_query_benchmarks();
#else
  // Without the records, every group is reported as not available and nothing is registered, so
  // the run has no benchmarks.
  not_available("every store benchmark", "the request and answer records");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
