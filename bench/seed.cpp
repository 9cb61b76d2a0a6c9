// Seeds the benchmark's event-list target: COUNT transitions through the store, with no
// outputs marked or materialised (that bookkeeping would dominate and is not measured).
//   quor_bench_seed events ROOT COUNT
// Exit status 0 when seeded, 3 when the transition operation has not landed yet.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "store_ops.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "events") {
    std::fprintf(stderr, "usage: %s events ROOT COUNT\n", argv[0]);
    return 2;
  }
#ifdef QUOR_BENCH_HAVE_RECORDS
  if (!quor::bench::linked(&quor::db::transition_execution_state)) {
    std::fprintf(stderr, "bench_seed: not yet available: db::transition_execution_state\n");
    return 3;
  }
  const std::string root = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  // A few lifecycles, blockers and artifacts so the events are not all alike.
  static constexpr std::string_view kSteps[] = {
      R"("lifecycle":"queued","reason":"waiting for a worker")",
      R"("lifecycle":"running","task":"build the index","sourceCommand":"quor run")",
      R"("lifecycle":"blocked","blockedBy":["review pending","ci red"],"reason":"blocked")",
      R"("lifecycle":"running","artifacts":{"logs":["run.log"],"reports":["a.json","b.json"]})",
      R"("lifecycle":"completed","nextCommand":"quor next","reason":"done")",
  };
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    std::string body = R"({"targetRoot":")" + quor::bench::json_escape(root) +
                       R"(","eventType":"bench-seed","actor":"bench-seed",)" +
                       std::string(kSteps[i % std::size(kSteps)]) +
                       R"(,"invalidateOutputs":[],"materializeOutputs":[]})";
    auto request = quor::json::read_body<quor::TransitionExecutionStateRequest>(body);
    if (!request) {
      std::fprintf(stderr, "bench_seed: bad body: %s\n", request.error().to_string().c_str());
      return 1;
    }
    auto done = quor::db::transition_execution_state(*request);
    if (!done) {
      std::fprintf(stderr, "bench_seed: transition %ld failed: %s\n", i + 1,
                   done.error().report().c_str());
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "bench_seed: %ld transitions in %.1f s\n", count, seconds);
  return 0;
#else
  std::fprintf(stderr, "bench_seed: not yet available: the request records\n");
  return 3;
#endif
}
