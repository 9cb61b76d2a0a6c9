/*
 * Tests how readiness and a runtime decision are derived from a stored execution state. One table
 * feeds a state built from each row to both readiness_from_state and decision_from_state, so each
 * row checks that the two agree on label, tone, detail and next command. The decision adds the
 * current step, its status, an optional next action and an optional recovery. Smaller tests cover
 * the blocked step label lookup and the filling of a blank update time.
 */
#include "db/decisions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quor::db {
namespace {

using L = RuntimeLifecycle;
using Opt = std::optional<std::string>;
using Action = std::optional<RuntimeDecisionAction>;
using Recovery = std::optional<RuntimeDecisionRecovery>;

// Detail expected for every idle state. The daemon's open route answers the same text.
constexpr const char* kIdleDetail =
    "Repo-local state is loaded and no active execution is in flight.";

// One row of the derivation table: the state's inputs, then the expected readiness, current step
// and status, action and recovery. An empty action or recovery means the decision must carry none.
struct Case {
  const char* name;
  L lifecycle;
  Opt source_command;
  Opt next_command;
  Opt reason;
  // Expected:
  const char* label;
  const char* tone;
  std::string detail;
  const char* step_id;
  const char* step_label;
  const char* step_status;
  Action action;
  Recovery recovery;
};

// Builds an expected next action from its label, command, reason and priority, in that field
// order.
RuntimeDecisionAction act(const char* a, Opt cmd, std::string reason, const char* priority) {
  return RuntimeDecisionAction{a, std::move(cmd), std::move(reason), priority};
}

// Builds an expected recovery from its kind, reason, fix command and retry command.
RuntimeDecisionRecovery rec(const char* kind, std::string reason, Opt fix, Opt retry) {
  return RuntimeDecisionRecovery{kind, std::move(reason), std::move(fix), std::move(retry)};
}

TEST(DecisionsTest, DerivationTable) {
  // Default details for blocked and failed states without a reason. A given reason, as in the
  // checkpoint row, replaces the default in both the detail and the recovery, and an empty reason
  // is kept as an empty detail.
  const std::string blocked = "Quor recorded a blocking execution issue.";
  const std::string failed = "Quor recorded a failed execution state.";
  // For running, blocked and failed states the current step is picked from the source command by
  // case-sensitive text. With "prepare && run", a running state picks execute_packet while a
  // blocked one picks prepare. Unmatched commands fall back to execute_packet when running and to
  // validate when blocked or failed, as "Validate", "rerun-prepare" and "make" show.
  const std::vector<Case> cases{
      {"idle without reason",
       L::kIdle,
       {},
       {},
       {},
       "Ready",
       "ready",
       kIdleDetail,
       "idle",
       "Idle",
       "pending",
       {},
       {}},
      {"idle with next command",
       L::kIdle,
       "s",
       "n",
       {},
       "Ready",
       "ready",
       kIdleDetail,
       "idle",
       "Idle",
       "pending",
       {},
       {}},
      {"empty reason is a detail",
       L::kPacketCreated,
       {},
       {},
       "",
       "Packet created",
       "ready",
       "",
       "generate_packets",
       "Generate run packets",
       "pending",
       act("Generate run packets", {}, "", "high"),
       {}},
      {"packet created with next command",
       L::kPacketCreated,
       {},
       "gen",
       "why",
       "Packet created",
       "ready",
       "why",
       "generate_packets",
       "Generate run packets",
       "pending",
       act("Generate run packets", "gen", "why", "high"),
       {}},
      {"queued ignores next command in action",
       L::kQueued,
       {},
       "n",
       {},
       "Queued",
       "ready",
       "Execution is queued.",
       "execute_packet",
       "Execute packet",
       "pending",
       act("Open latest task packet and execute it", {}, "Execution is queued.", "high"),
       {}},
      {"running, run before prepare",
       L::kRunning,
       "prepare && run",
       "n",
       {},
       "Running",
       "ready",
       "Execution is running.",
       "execute_packet",
       "Execute packet",
       "running",
       act("Execute packet", "n", "Execution is running.", "normal"),
       {}},
      {"running validate",
       L::kRunning,
       "quor validate",
       {},
       {},
       "Running",
       "ready",
       "Execution is running.",
       "validate",
       "Validate outcome",
       "running",
       act("Validate outcome", "quor validate", "Execution is running.", "normal"),
       {}},
      {"running prepare",
       L::kRunning,
       "quor prepare",
       {},
       "r",
       "Running",
       "ready",
       "r",
       "prepare",
       "Prepare bounded context",
       "running",
       act("Prepare bounded context", "quor prepare", "r", "normal"),
       {}},
      {"running is case-sensitive",
       L::kRunning,
       "Validate",
       {},
       {},
       "Running",
       "ready",
       "Execution is running.",
       "execute_packet",
       "Execute packet",
       "running",
       act("Execute packet", "Validate", "Execution is running.", "normal"),
       {}},
      {"running run inside a word",
       L::kRunning,
       "rerun-prepare",
       {},
       {},
       "Running",
       "ready",
       "Execution is running.",
       "execute_packet",
       "Execute packet",
       "running",
       act("Execute packet", "rerun-prepare", "Execution is running.", "normal"),
       {}},
      {"running without commands",
       L::kRunning,
       {},
       {},
       {},
       "Running",
       "ready",
       "Execution is running.",
       "execute_packet",
       "Execute packet",
       "running",
       act("Execute packet", {}, "Execution is running.", "normal"),
       {}},
      {"blocked, prepare before run",
       L::kBlocked,
       "prepare && run",
       "fix",
       {},
       "Workflow blocked",
       "blocked",
       blocked,
       "prepare",
       "Prepare bounded context",
       "failed",
       act("Fix the blocking execution issue", "fix", blocked, "critical"),
       rec("blocked", blocked, "fix", "prepare && run")},
      {"blocked without commands",
       L::kBlocked,
       {},
       {},
       {},
       "Workflow blocked",
       "blocked",
       blocked,
       "validate",
       "Validate outcome",
       "failed",
       {},
       rec("blocked", blocked, {}, {})},
      {"blocked checkpoint",
       L::kBlocked,
       "quor checkpoint",
       {},
       "stuck",
       "Workflow blocked",
       "blocked",
       "stuck",
       "checkpoint",
       "Checkpoint progress",
       "failed",
       {},
       rec("blocked", "stuck", {}, "quor checkpoint")},
      {"failed handoff",
       L::kFailed,
       "quor handoff",
       "fix",
       {},
       "Workflow failed",
       "failed",
       failed,
       "handoff",
       "Handoff work",
       "failed",
       act("Fix the blocking execution issue", "fix", failed, "critical"),
       rec("failed", failed, "fix", "quor handoff")},
      {"failed run",
       L::kFailed,
       "quor run",
       {},
       {},
       "Workflow failed",
       "failed",
       failed,
       "execute_packet",
       "Execute packet",
       "failed",
       {},
       rec("failed", failed, {}, "quor run")},
      {"failed other command",
       L::kFailed,
       "make",
       {},
       {},
       "Workflow failed",
       "failed",
       failed,
       "validate",
       "Validate outcome",
       "failed",
       {},
       rec("failed", failed, {}, "make")},
      {"completed without next command",
       L::kCompleted,
       "s",
       {},
       {},
       "Completed",
       "ready",
       "Execution completed.",
       "checkpoint",
       "Checkpoint progress",
       "pending",
       {},
       {}},
      {"completed with next command",
       L::kCompleted,
       {},
       "ckpt",
       {},
       "Completed",
       "ready",
       "Execution completed.",
       "checkpoint",
       "Checkpoint progress",
       "pending",
       act("Checkpoint progress", "ckpt", "Execution completed.", "normal"),
       {}},
  };
  // The rows also fix the action rules. Packet-created always has a high-priority action, and
  // queued always has one without a command. Running always has a normal one whose command is the
  // next command when set, else the source command. Blocked, failed and completed get an action
  // only with a next command. Blocked and failed always get a recovery: its fix is the next
  // command and its retry the source command.
  for (const auto& c : cases) {
    StoredExecutionState s;
    s.target_id = 1;
    s.revision = 2;
    s.lifecycle = c.lifecycle;
    s.source_command = c.source_command;
    s.next_command = c.next_command;
    s.reason = c.reason;
    // This differs from the time given to decision_from_state below, which shows that the
    // decision's updatedAt comes from the argument and not from the state.
    s.updated_at = "state-time";

    // The readiness carries the state's next command unchanged, for example "n" in the second idle
    // row, while its label, tone and detail follow the lifecycle.
    const RuntimeReadiness readiness{c.label, c.tone, c.detail, c.next_command};
    EXPECT_EQ(readiness_from_state(s), readiness) << c.name;

    RuntimeDecision expected;
    expected.current_step_id = c.step_id;
    expected.current_step_label = c.step_label;
    expected.current_step_status = c.step_status;
    expected.next_command = c.next_command;
    expected.readiness_label = c.label;
    expected.readiness_tone = c.tone;
    expected.readiness_detail = c.detail;
    expected.next_action = c.action;
    expected.recovery = c.recovery;
    expected.decision_source = "runtime-default";
    expected.updated_at = "given-time";
    EXPECT_EQ(decision_from_state(s, "given-time"), expected) << c.name;
  }
}

// Any id outside the five known ones gets the validate label.
TEST(DecisionsTest, BlockedStepLabels) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"prepare", "Prepare bounded context"}, {"handoff", "Handoff work"},
      {"checkpoint", "Checkpoint progress"},  {"execute_packet", "Execute packet"},
      {"validate", "Validate outcome"},       {"anything", "Validate outcome"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(blocked_step_label(id), label) << id;
}

// Only an empty or whitespace-only updated_at is replaced, and a no-break space counts as
// whitespace. Any other text is kept exactly, without trimming, and the other fields pass through
// unchanged.
TEST(DecisionsTest, NormalizeFillsOnlyABlankUpdateTime) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "now"},
      {"   ", "now"},
      {"\t\u00A0\n", "now"},
      {" 2026-03-01T09:05:07Z ", " 2026-03-01T09:05:07Z "},
      {"x", "x"},
  };
  for (const auto& [given, expected] : cases) {
    RuntimeDecision d;
    d.current_step_id = "kept";
    d.updated_at = given;
    RuntimeDecision out = normalize_runtime_decision(d, "now");
    EXPECT_EQ(out.updated_at, expected) << "[" << given << "]";
    EXPECT_EQ(out.current_step_id, "kept");
  }
}

}  // namespace
}  // namespace quor::db
