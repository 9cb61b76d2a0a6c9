// SIGKILL at a random moment while clients post transitions, then a restart on
// the same roots and metadata file: nothing answered is lost, nothing is half
// stored, fresh outputs are whole files of their revision, the new daemon serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/client_load.h"
#include "support/history_check.h"
#include "support/restartable_daemon.h"
#include "support/runtime_calls.h"
#include "support/temp_dir.h"

namespace quor::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 20;
constexpr int kTargets = 3;
constexpr int kClients = 12;

TEST(CrashTest, KillDuringTransitionsThenRestartOnTheSameRoots) {
  TempDir dir;
  std::vector<std::string> roots;
  for (int t = 0; t < kTargets; ++t) {
    roots.push_back((dir / ("repo" + std::to_string(t))).string());
    std::filesystem::create_directories(roots.back());
  }
  RestartableDaemon daemon(dir / "launcher" / "daemon.json");
  std::mt19937 rng(9001);
  pid_t dead = -1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    daemon.start();
    if (dead > 0) {
      ASSERT_NE(daemon.pid(), dead);
    }
    const HttpResponse health = daemon.get("/health");
    ASSERT_EQ(health.body, R"({"ok":true,"pid":)" + std::to_string(daemon.pid()) + "}");

    const pid_t victim = daemon.pid();
    const auto kill_after = std::chrono::milliseconds(20 + rng() % 480);
    std::atomic<bool> stop{false};
    std::thread killer([&] {
      std::this_thread::sleep_for(kill_after);
      ::kill(victim, SIGKILL);
      stop = true;
    });
    const std::string prefix = "r" + std::to_string(round) + "-";
    const auto outcomes = run_clients(
        daemon.port(), kClients, 1000, 5s,
        [&](int c, int i) {
          const std::string tag = prefix + "c" + std::to_string(c) + "-" + std::to_string(i);
          return std::optional<Call>(transition_call(roots[(c + i) % kTargets], tag));
        },
        &stop);
    killer.join();
    daemon.kill();  // reaps the killed process
    dead = victim;

    auto faults = outcome_faults(outcomes, /*allow_no_answer=*/true);
    EXPECT_TRUE(faults.empty()) << "killed after " << kill_after.count() << " ms"
                                << join_lines(faults);
    for (const auto& root : roots) {
      if (!std::filesystem::exists(runtime_db_of(root))) continue;
      SCOPED_TRACE(root);
      auto h = history_faults(root);
      EXPECT_TRUE(h.empty()) << "killed after " << kill_after.count() << " ms" << join_lines(h);
      auto f = output_faults(root, /*after_crash=*/true);
      EXPECT_TRUE(f.empty()) << "killed after " << kill_after.count() << " ms" << join_lines(f);
    }
    // The file still names the dead daemon until the next start overwrites it.
    EXPECT_TRUE(daemon.port_named_for(victim).has_value());
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace quor::testing
