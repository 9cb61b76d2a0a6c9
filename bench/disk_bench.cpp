// Disk reference: autocommit inserts into a SQLite file set up as the store sets up its
// database (WAL, synchronous=FULL), so each insert is one commit and one fsync of the log.
//   quor_disk_bench --dir=DIR [benchmark flags]
// disk_one_file: every thread writes the same file, the ceiling of one target's writes;
// disk_file_per_thread: each thread its own file, how writes scale across targets.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"

namespace {

std::string dir;

// One connection with its prepared insert; closes both on destruction.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      fail("open");
      return;
    }
    // As the store does: wait for other writers during the set-up batch too.
    sqlite3_busy_timeout(db_, 5000);
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
        "PRAGMA busy_timeout=5000; PRAGMA wal_autocheckpoint=1000;"
        "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " thread INTEGER NOT NULL, payload TEXT NOT NULL);";
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail("set-up");
      return;
    }
    if (sqlite3_prepare_v2(db_, "INSERT INTO rows (thread, payload) VALUES (?1, ?2)", -1, &insert_,
                           nullptr) != SQLITE_OK) {
      fail("prepare");
    }
  }
  ~Writer() {
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const std::string& error() const { return error_; }

  // One autocommit insert; false when it failed (for example busy past the timeout).
  bool insert(int thread, const std::string& payload) {
    sqlite3_bind_int(insert_, 1, thread);
    sqlite3_bind_text(insert_, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE;
  }

 private:
  void fail(const char* step) {
    error_ = std::string(step) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string error_;
};

// An event-sized row: the store writes rows of this order per transition.
const std::string kPayload(240, 'x');

void run(benchmark::State& state, const std::string& path) {
  Writer writer(path);
  if (!writer.error().empty()) {
    state.SkipWithError(writer.error().c_str());
    return;
  }
  quor::bench::Latencies latencies;
  latencies.reserve(1 << 16);
  double errors = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!writer.insert(state.thread_index(), kPayload)) errors += 1;
    auto elapsed = std::chrono::steady_clock::now() - start;
    latencies.add(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] =
      benchmark::Counter(latencies.percentile(50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(latencies.percentile(99), benchmark::Counter::kAvgThreads);
  state.counters["errors"] = benchmark::Counter(errors);
}

}  // namespace

int main(int argc, char** argv) {
  dir = quor::bench::take_flag(argc, argv, "dir");
  if (dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir=DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::filesystem::create_directories(dir);
  {
    // Create the shared file once, so the threads do not race on its schema.
    Writer first(dir + "/one.sqlite3");
    if (!first.error().empty()) {
      std::fprintf(stderr, "disk_bench: %s\n", first.error().c_str());
      return 1;
    }
  }
  benchmark::RegisterBenchmark("disk_one_file",
                               [](benchmark::State& state) { run(state, dir + "/one.sqlite3"); })
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("disk_file_per_thread",
                               [](benchmark::State& state) {
                                 run(state, dir + "/per-" + std::to_string(state.threads()) + "-" +
                                                std::to_string(state.thread_index()) + ".sqlite3");
                               })
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
