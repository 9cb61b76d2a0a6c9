// Many clients writing at once through the real daemon: every success is stored
// once, every refusal is a lost race or a busy database that left nothing (or, met
// after the commit, kept it), snapshots answer or meet the busy database too, the
// history has no gap, and the database and output files stay whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/client_load.h"
#include "support/daemon_harness.h"
#include "support/history_check.h"
#include "support/runtime_calls.h"

namespace quor::testing {
namespace {

using namespace std::chrono_literals;

std::string tag_of(int client, int index) {
  return "c" + std::to_string(client) + "-" + std::to_string(index);
}

// Mostly transitions, with pack changes and graph persists mixed in.
Call mixed_call(const std::string& root, int client, int index) {
  const std::string tag = tag_of(client, index);
  switch ((client + index) % 8) {
    case 5:
      return pack_set_call(root, tag);
    case 6:
      return pack_clear_call(root, tag);
    case 7:
      return graph_call(root, tag);
    default:
      return transition_call(root, tag);
  }
}

// Answers counted by kind and status, refusals also by body.
std::map<std::string, std::map<std::string, int>> tally(const std::vector<Outcome>& outcomes) {
  std::map<std::string, std::map<std::string, int>> t;
  for (const auto& o : outcomes) {
    std::string key = std::to_string(o.status);
    if (o.status != 200) key += " " + o.body.substr(0, 90);
    ++t[o.call.kind][key];
  }
  return t;
}

int successes(const std::map<std::string, std::map<std::string, int>>& t, const std::string& kind) {
  auto k = t.find(kind);
  if (k == t.end()) return 0;
  auto ok = k->second.find("200");
  return ok == k->second.end() ? 0 : ok->second;
}

std::string describe(const std::map<std::string, std::map<std::string, int>>& t) {
  std::string s;
  for (const auto& [kind, by_answer] : t) {
    s += "\n  " + kind + ":";
    for (const auto& [answer, n] : by_answer) s += " [" + answer + "] x" + std::to_string(n);
  }
  return s;
}

void check_target(const std::filesystem::path& root) {
  SCOPED_TRACE(root.string());
  auto h = history_faults(root);
  EXPECT_TRUE(h.empty()) << join_lines(h);
  auto g = graph_history_faults(root);
  EXPECT_TRUE(g.empty()) << join_lines(g);
  auto f = output_faults(root);
  EXPECT_TRUE(f.empty()) << join_lines(f);
}

class RacesTest : public ::testing::Test {
 protected:
  std::filesystem::path make_root(const std::string& name) {
    auto root = daemon_.dir() / name;
    std::filesystem::create_directories(root);
    return root;
  }
  DaemonHarness daemon_;
};

TEST_F(RacesTest, ThirtyTwoClientsOnOneTarget) {
  const auto root = make_root("repo");
  const auto outcomes = run_clients(daemon_.port(), 32, 24, 6s, [&](int c, int i) {
    return std::optional<Call>(mixed_call(root.string(), c, i));
  });
  const auto t = tally(outcomes);
  RecordProperty("outcomes", describe(t));
  EXPECT_GT(successes(t, "transition"), 0) << describe(t);
  auto faults = outcome_faults(outcomes);
  EXPECT_TRUE(faults.empty()) << describe(t) << join_lines(faults);
  check_target(root);
}

TEST_F(RacesTest, ThirtyTwoClientsOnThirtyTwoTargets) {
  std::vector<std::string> roots;
  for (int i = 0; i < 32; ++i) roots.push_back(make_root("repo" + std::to_string(i)).string());
  const auto outcomes = run_clients(daemon_.port(), 32, 24, 6s, [&](int c, int i) {
    // Each client wanders over the targets, so clients meet on some and not others.
    std::minstd_rand pick(static_cast<unsigned>(c * 1000 + i + 1));
    return std::optional<Call>(mixed_call(roots[pick() % roots.size()], c, i));
  });
  const auto t = tally(outcomes);
  RecordProperty("outcomes", describe(t));
  EXPECT_GT(successes(t, "transition"), 0) << describe(t);
  auto faults = outcome_faults(outcomes);
  EXPECT_TRUE(faults.empty()) << describe(t) << join_lines(faults);
  std::set<std::string> touched;
  for (const auto& o : outcomes) touched.insert(o.call.root);
  for (const auto& root : touched) check_target(root);
}

// Writers and a steady stream of snapshot readers for a minute: the write-ahead
// log must not grow without bound while readers keep the database busy.
TEST_F(RacesTest, WalStaysBoundedUnderMixedLoad) {
  constexpr int64_t kWalLimit = int64_t{16} << 20;
  const auto root = make_root("repo");
  ASSERT_EQ(
      daemon_.post_json("/open-target", R"({"targetRoot":)" + quoted_json(root.string()) + "}")
          .status,
      200);
  const auto wal = runtime_db_of(root).string() + "-wal";
  std::atomic<bool> done{false};
  std::atomic<int64_t> largest{0};
  std::thread monitor([&] {
    while (!done.load()) {
      struct stat st {};
      if (::stat(wal.c_str(), &st) == 0) {
        int64_t size = st.st_size;
        int64_t seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  constexpr int kWriters = 8;
  const auto outcomes =
      run_clients(daemon_.port(), kWriters + 16, 1'000'000, 60s, [&](int c, int i) {
        const std::string tag = tag_of(c, i);
        if (c >= kWriters) return std::optional<Call>(snapshot_call(root.string(), tag));
        return std::optional<Call>(i % 16 == 15 ? graph_call(root.string(), tag)
                                                : transition_call(root.string(), tag));
      });
  done = true;
  monitor.join();
  const auto t = tally(outcomes);
  RecordProperty("largest_wal_bytes", std::to_string(largest.load()));
  RecordProperty("outcomes", describe(t));
  EXPECT_LE(largest.load(), kWalLimit) << describe(t);
  EXPECT_GT(successes(t, "transition"), 0) << describe(t);
  auto faults = outcome_faults(outcomes);
  EXPECT_TRUE(faults.empty()) << describe(t) << join_lines(faults);
  check_target(root);
}

}  // namespace
}  // namespace quor::testing
