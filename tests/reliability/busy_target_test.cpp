// One target kept busy (another connection holds its write lock, as a long graph persist
// does) while many clients write to it: the health check, the identity and another target's
// reads and writes answer about as fast as on the idle daemon; every client of the busy
// target gets SQLite's busy answer once the busy timeout has passed, those that waited for
// their turn too and no later; and the target serves again once the lock goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_timeout.h"
#include "support/clean_bound.h"
#include "support/daemon_harness.h"
#include "support/process_status.h"
#include "support/runtime_calls.h"
#include "support/sql_file.h"

namespace quor::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

struct Probe {
  std::string name;
  std::function<HttpResponse()> send;
  milliseconds slowest{0};
};

// One round: each probe on a new connection, as a launcher checks; all must answer 200.
void probe_round(std::vector<Probe>& probes) {
  for (Probe& p : probes) {
    const Clock::time_point start = Clock::now();
    HttpResponse r = p.send();
    p.slowest = std::max(p.slowest, since(start));
    EXPECT_EQ(r.status, 200) << p.name << ": " << r.body;
  }
}

struct Answer {
  int status = 0;
  std::string body;
  Clock::time_point start;
  milliseconds took{0};
};

TEST(BusyTargetTest, OthersAnswerAsIdleWhileOneTargetIsBusy) {
  DaemonHarness d;
  const std::string a = (d.dir() / "a").string();
  const std::string b = (d.dir() / "b").string();
  for (const auto& root : {a, b})
    ASSERT_EQ(d.post_json("/open-target", R"({"targetRoot":)" + quoted_json(root) + "}").status,
              200);
  int tag = 0;
  std::vector<Probe> probes{
      {"GET /health", [&] { return d.get("/health"); }},
      {"GET /runtime-identity", [&] { return d.get("/runtime-identity"); }},
      {"another target's snapshot", [&] { return d.get(snapshot_call(b, "").target); }},
      {"another target's transition", [&] {
         return d.post_json("/transition-execution-state",
                            transition_call(b, "b-" + std::to_string(++tag)).body);
       }}};
  for (int i = 0; i < 5; ++i) probe_round(probes);
  std::vector<milliseconds> clean;
  for (Probe& p : probes) clean.push_back(std::exchange(p.slowest, milliseconds(0)));

  // More writers than the daemon has threads, so that some wait for their turn.
  const int clients = 4 * std::max(1, worker_count());
  std::vector<Answer> answers(static_cast<size_t>(clients));
  std::atomic<int> sent = 0, answered = 0;
  std::vector<std::thread> writers;
  {
    SqlFile lock(runtime_db_of(a));
    lock.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < clients; ++i) {
      writers.emplace_back([&, i] {
        Answer& out = answers[static_cast<size_t>(i)];
        bool counted = false;
        try {
          HttpConnection c = d.connect();
          const Call call = transition_call(a, "a-" + std::to_string(i));
          out.start = Clock::now();
          c.send_all(c.format_request("POST", call.target, call.body,
                                      {{"Content-Type", "application/json"}}));
          ++sent;
          counted = true;
          HttpResponse r = c.read_response();
          out.took = since(out.start);
          out.status = r.status;
          out.body = r.body;
        } catch (const std::exception& e) {
          out.body = e.what();
          if (!counted) ++sent;
        }
        ++answered;
      });
    }
    const Clock::time_point begun = Clock::now();
    while (sent < clients && since(begun) < 2 * kBusyTimeout) std::this_thread::yield();
    do {
      probe_round(probes);
      std::this_thread::sleep_for(milliseconds(20));  // polled, as a launcher does
    } while (answered < clients);
    for (auto& w : writers) w.join();
    lock.exec("ROLLBACK");
  }

  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_LE(probes[i].slowest, clean_bound(clean[i]))
        << probes[i].name << " took " << probes[i].slowest.count() << " ms beside the busy target"
        << ", at most " << clean[i].count() << " ms on the idle daemon";
  }
  // Waiting for a turn counts against the busy timeout: no answer comes a timeout later.
  const milliseconds latest = kBusyTimeout + clean_bound(clean.back());
  for (const Answer& w : answers) {
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "database is locked");
    EXPECT_GE(w.took, kBusyTimeout) << w.body;
    EXPECT_LE(w.took, latest) << w.body;
  }

  // Nothing of theirs was stored, and the target serves again.
  HttpResponse after = d.post_json("/transition-execution-state", transition_call(a, "a-end").body);
  EXPECT_EQ(after.status, 200) << after.body;
  SqlFile check(runtime_db_of(a));
  EXPECT_EQ(check.value("SELECT COUNT(*) FROM execution_events"), "1");
  EXPECT_EQ(check.value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quor::testing
