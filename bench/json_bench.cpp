// Cost of a sorted-key answer: the 10,000-event list written through the dynamic value
// (json::write(json::to_value(v))) against json::write_sorted(v) and json::write_direct(v),
// with the peak of live heap bytes each one needs on top of the record.
//   quor_json_bench [--events=ROOT] [--count=N] [benchmark flags]
// --events names a target seeded by quor_bench_seed: then the store operation alone and
// the store operation followed by each writer are timed too (the route minus HTTP).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "db/snapshot.h"
#include "models/answers.h"
#include "models/json_record.h"
#include "models/json_sorted_writer.h"
#include "models/json_writer.h"
#include "models/requests.h"

namespace {

// Live heap bytes, counted by the replaced operator new/delete below.
std::atomic<int64_t> live_bytes{0};
// The highest total live_bytes has reached since peak_during last reset it; count_alloc raises it
// and nothing lowers it.
std::atomic<int64_t> peak_bytes{0};

// Adds the block's usable size, which can exceed the requested size, to live_bytes. fetch_add
// returns the old total, so the size is added once more to get the new one.
void count_alloc(void* p) {
  if (p == nullptr) return;
  int64_t now =
      live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads peak when another thread changed it or it fails spuriously, so
  // the loop ends once the store succeeds or peak is already at least now.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Subtracts the same usable size count_alloc added for this block, so a block's allocation and its
// release cancel out.
void count_free(void* p) {
  if (p == nullptr) return;
  live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

// Replaces the global scalar operator new, so allocations made by the JSON writers are counted. A
// zero-byte request still gets a distinct non-null block, and a null result throws as the standard
// form does.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  count_free(p);
  std::free(p);
}

namespace {

// events is the --events target root (when empty, only the writer benchmarks run); count is the
// number of synthetic events.
struct Config {
  std::string events;
  long count = 10'000;
};
Config config;

// Events shaped like quor_bench_seed's: five kinds in turn, a few with lists and artifacts.
quor::ExecutionEventList synthetic_list(long count) {
  quor::ExecutionEventList list;
  list.target_root = "/tmp/quor-bench/data/events";
  list.latest_revision = count;
  list.events.reserve(static_cast<size_t>(count));
  // Event ids and revisions run from 1 to count, matching latest_revision. i % 5 picks the shape:
  // for example, i = 7 gives case 2, a blocked event with two blockers.
  for (long i = 0; i < count; ++i) {
    quor::RuntimeEvent e;
    e.event_id = i + 1;
    e.revision = i + 1;
    e.operation_id = "0b7e3f4c-5a1d-4c1e-9f2a-" + std::to_string(100000000000 + i);
    e.event_type = "bench-seed";
    e.actor = "bench-seed";
    e.recorded_at = "2026-12-15T19:40:12.345678Z";
    switch (i % 5) {
      case 0:
        e.lifecycle = quor::RuntimeLifecycle::kQueued;
        e.reason = "waiting for a worker";
        break;
      case 1:
        e.lifecycle = quor::RuntimeLifecycle::kRunning;
        e.task = "build the index";
        e.source_command = "quor run";
        break;
      case 2:
        e.lifecycle = quor::RuntimeLifecycle::kBlocked;
        e.blocked_by = {"review pending", "ci red"};
        e.reason = "blocked";
        break;
      case 3:
        e.lifecycle = quor::RuntimeLifecycle::kRunning;
        e.artifacts = {{"logs", {"run.log"}}, {"reports", {"a.json", "b.json"}}};
        break;
      default:
        e.lifecycle = quor::RuntimeLifecycle::kCompleted;
        e.next_command = "quor next";
        e.reason = "done";
    }
    list.events.push_back(std::move(e));
  }
  return list;
}

using WriteFn = std::string (*)(const quor::ExecutionEventList&);

std::string through_value(const quor::ExecutionEventList& v) {
  return quor::json::write(quor::json::to_value(v));
}
std::string sorted(const quor::ExecutionEventList& v) { return quor::json::write_sorted(v); }
std::string direct(const quor::ExecutionEventList& v) { return quor::json::write_direct(v); }

// Peak live heap during one call, above what was live before it, in MiB.
template <class Op>
double peak_during(Op op) {
  // Resetting peak_bytes to the current live total makes the result the growth above base; for
  // example, a peak 3,145,728 bytes above base gives 3.0 MiB.
  int64_t base = live_bytes.load(std::memory_order_relaxed);
  peak_bytes.store(base, std::memory_order_relaxed);
  op();
  return static_cast<double>(peak_bytes.load(std::memory_order_relaxed) - base) / (1 << 20);
}

void report(benchmark::State& state, size_t bytes, double peak_mib) {
  // bytes comes from one call measured before the timed loop, so throughput is that answer size
  // times the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_heap_MiB"] = peak_mib;
}

void add_writer_benchmarks() {
  // Static, so the record and the reference text are built once and the lambdas use them without
  // capturing. A variant other than direct whose text differs exits with status 1 before any
  // benchmark runs.
  static const quor::ExecutionEventList list = synthetic_list(config.count);
  static const std::string expected = through_value(list);
  struct Variant {
    const char* name;
    WriteFn fn;
  };
  for (Variant w :
       {Variant{"events_write/through_value", through_value},
        Variant{"events_write/sorted", sorted}, Variant{"events_write/direct", direct}}) {
    if (w.fn != direct && w.fn(list) != expected) {
      std::fprintf(stderr, "json_bench: %s differs from the dynamic value's text\n", w.name);
      std::exit(1);
    }
    benchmark::RegisterBenchmark(w.name, [fn = w.fn](benchmark::State& state) {
      size_t bytes = 0;
      // The peak comes from one untimed call before the loop, so it does not depend on the
      // iteration count.
      double peak = peak_during([&] { bytes = fn(list).size(); });
      for (auto _ : state) benchmark::DoNotOptimize(fn(list));
      report(state, bytes, peak);
    })->Unit(benchmark::kMillisecond);
  }
}

// The route's work without HTTP: the store operation, then the answer's text.
void add_route_benchmarks() {
  if (config.events.empty()) return;
  // Static, so the lambdas reach it; the untimed first call checks the target and exits with
  // status 1 on failure.
  static const quor::ListExecutionEventsQuery query{config.events, std::nullopt};
  auto first = quor::db::list_execution_events(query);
  if (!first) {
    std::fprintf(stderr, "json_bench: %s\n", first.error().message().c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "json_bench: events target holds %zu events\n", first->events.size());
  struct Step {
    const char* name;
    WriteFn fn;  // nullptr: the store operation alone
  };
  for (Step s :
       {Step{"events_route/store_only", nullptr}, Step{"events_route/through_value", through_value},
        Step{"events_route/sorted", sorted}}) {
    benchmark::RegisterBenchmark(s.name, [fn = s.fn](benchmark::State& state) {
      // A store failure inside the timed loop aborts. With no writer the result is the event
      // count, not a byte size, so answer_MiB is set only when fn is given.
      auto once = [fn] {
        auto list = quor::db::list_execution_events(query);
        if (!list) std::abort();
        return fn ? fn(*list).size() : list->events.size();
      };
      size_t bytes = 0;
      double peak = peak_during([&] { bytes = once(); });
      for (auto _ : state) benchmark::DoNotOptimize(once());
      state.counters["peak_heap_MiB"] = peak;
      if (fn) state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Both flags are removed from argv before benchmark::Initialize, so ReportUnrecognizedArguments
  // does not reject them.
  config.events = quor::bench::take_flag(argc, argv, "events");
  if (auto n = quor::bench::take_flag(argc, argv, "count"); !n.empty()) {
    // strtol gives 0 for text that is not a number; that and any negative value are raised to 1
    // event.
    config.count = std::max(1L, std::strtol(n.c_str(), nullptr, 10));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  add_writer_benchmarks();
  add_route_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
