/*
 * Tests the compatibility documents built from a stored execution state: workflow, execution plan,
 * decision logic, runtime lifecycle and repo-control snapshot. Each builder takes the state, a
 * runtime decision or a current step id, and a time that becomes the document's timestamp, and
 * returns a JSON value. Helpers build a state and a decision with fixed fields, and results are
 * compared field by field or as written text. Written text is key-sorted on both sides, so key
 * order in the expected literals does not matter. One shared step table checks that workflow and
 * plan agree on step statuses.
 */
#include "db/documents.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/decisions.h"
#include "models/json_record.h"
#include "models/json_writer.h"

namespace quor::db {
namespace {

using L = RuntimeLifecycle;
using Text = std::optional<std::string>;

// Time given to every builder. It differs from the state's and the decision's updated_at, so each
// test can tell which time a document uses.
constexpr std::string_view kTime = "2026-03-01T09:05:07Z";

// Builds a state for target 1 at revision 3 with its own update time. Every text field is absent
// unless given.
StoredExecutionState make_state(L lifecycle, Text task = std::nullopt, Text reason = std::nullopt,
                                Text next_command = std::nullopt,
                                Text source_command = std::nullopt) {
  StoredExecutionState s;
  s.target_id = 1;
  s.revision = 3;
  s.lifecycle = lifecycle;
  s.task = std::move(task);
  s.reason = std::move(reason);
  s.next_command = std::move(next_command);
  s.source_command = std::move(source_command);
  s.updated_at = "2026-03-01T09:00:00Z";
  return s;
}

// Builds a decision with the given step and fixed readiness text. Its next command, action and
// recovery stay absent.
RuntimeDecision make_decision(std::string step) {
  RuntimeDecision d;
  d.current_step_id = std::move(step);
  d.current_step_label = "Label";
  d.current_step_status = "pending";
  d.readiness_label = "Ready";
  d.readiness_tone = "ready";
  d.readiness_detail = "Detail of the readiness.";
  d.decision_source = "runtime-default";
  d.updated_at = "2026-03-01T09:00:00Z";
  return d;
}

// Parses expected JSON text. Bad text records a failure and yields a default value.
json::Value parse(std::string_view text) {
  auto v = json::read_stored<json::Value>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Writes a value as compact, key-sorted text.
std::string text(const json::Value& v) { return json::write(v); }

// Expected JSON compared as written text (both sides key-sorted).
void expect_json(const json::Value& actual, std::string_view expected) {
  EXPECT_EQ(text(actual), text(parse(expected)));
}

// Looks up a key. A missing key yields a shared "<missing>" string, so it fails equality with null
// and with any expected value instead of crashing.
const json::Value& at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  static const json::Value kMissing("<missing>");
  return m ? *m : kMissing;
}

// "S" success, "R" running, "F" failed, "P" pending, one letter per step.
std::string step_letters(const json::Value& doc) {
  std::string out;
  for (const json::Value& step : at(doc, "steps").as_array()) {
    const std::string& s = at(step, "status").as_string();
    // Any other status gives '?', which no expected row contains.
    out += s == "success"   ? 'S'
           : s == "running" ? 'R'
           : s == "failed"  ? 'F'
           : s == "pending" ? 'P'
                            : '?';
  }
  return out;
}

// One row: lifecycle and current step, the expected letters of the five steps, the workflow
// currentStepId, the plan currentStepIndex, the workflow status and the plan state.
struct StepCase {
  const char* name;
  L lifecycle;
  const char* current_step;
  const char* letters;
  const char* workflow_current;  // nullptr: null
  int64_t plan_index;
  const char* workflow_status;
  const char* plan_state;
};

// The letters cover prepare, generate, validate, checkpoint and handoff. Idle leaves all steps
// pending. Blocked and failed mark a matched current step failed and leave the rest pending,
// except prepare, which succeeds when it is not the failed step. Completed marks the first three
// success and a current checkpoint or handoff running. Only exact ids match: execute_packet,
// "Validate", " validate " and "ship" give a null workflow step and plan index 0.
const StepCase kStepCases[] = {
    {"idle", L::kIdle, "idle", "PPPPP", nullptr, 0, "pending", "idle"},
    {"packet_created", L::kPacketCreated, "generate_packets", "SRPPP", "generate-run-packets", 1,
     "running", "ready"},
    {"queued", L::kQueued, "execute_packet", "SSPPP", nullptr, 0, "running", "executing"},
    {"running_execute", L::kRunning, "execute_packet", "SSPPP", nullptr, 0, "running", "executing"},
    {"running_validate", L::kRunning, "validate", "SSRPP", "validate-outcome", 2, "running",
     "executing"},
    {"running_validate_capital", L::kRunning, "Validate", "SSPPP", nullptr, 0, "running",
     "executing"},
    {"running_validate_blanks", L::kRunning, " validate ", "SSPPP", nullptr, 0, "running",
     "executing"},
    {"blocked_execute", L::kBlocked, "execute_packet", "SPPPP", nullptr, 0, "failed", "blocked"},
    {"blocked_prepare", L::kBlocked, "prepare", "FPPPP", "prepare-context", 0, "failed", "blocked"},
    {"failed_generate", L::kFailed, "generate_packets", "SFPPP", "generate-run-packets", 1,
     "failed", "failed"},
    {"failed_validate", L::kFailed, "validate", "SPFPP", "validate-outcome", 2, "failed", "failed"},
    {"failed_checkpoint", L::kFailed, "checkpoint", "SPPFP", "checkpoint-progress", 3, "failed",
     "failed"},
    {"blocked_handoff", L::kBlocked, "handoff", "SPPPF", "handoff-work", 4, "failed", "blocked"},
    {"completed_checkpoint", L::kCompleted, "checkpoint", "SSSRP", "checkpoint-progress", 3,
     "success", "completed"},
    {"completed_handoff", L::kCompleted, "handoff", "SSSPR", "handoff-work", 4, "success",
     "completed"},
    {"completed_unknown_step", L::kCompleted, "ship", "SSSPP", nullptr, 0, "success", "completed"},
};

// The plan's blocked flag and a non-null lastError both hold exactly for blocked and failed
// states. The workflow status and plan state follow the lifecycle alone: running, queued and
// packet-created give a running workflow.
TEST(DocumentsTest, StepStatusesAgreeInWorkflowAndPlan) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.name);
    const StoredExecutionState state = make_state(c.lifecycle, "Task");
    const json::Value workflow = compatibility_workflow(state, c.current_step, kTime);
    const json::Value plan =
        compatibility_execution_plan(state, make_decision(c.current_step), kTime);
    EXPECT_EQ(step_letters(workflow), c.letters);
    EXPECT_EQ(step_letters(plan), c.letters);
    EXPECT_EQ(at(workflow, "currentStepId"),
              c.workflow_current ? json::Value(c.workflow_current) : json::Value(nullptr));
    // The index is compared as written text, so it must be stored as a plain integer.
    EXPECT_EQ(text(at(plan, "currentStepIndex")), std::to_string(c.plan_index));
    EXPECT_EQ(at(workflow, "status"), json::Value(c.workflow_status));
    EXPECT_EQ(at(plan, "state"), json::Value(c.plan_state));
    const bool blocked = c.lifecycle == L::kBlocked || c.lifecycle == L::kFailed;
    EXPECT_EQ(at(plan, "blocked"), json::Value(blocked));
    EXPECT_EQ(at(plan, "lastError").is_null(), !blocked);
  }
}

// An idle state without a task gives the five steps in fixed order. Each has a null input and a
// null ok flag, since a pending step has neither succeeded nor failed.
TEST(DocumentsTest, WorkflowOfSeededIdleState) {
  const StoredExecutionState state = make_state(L::kIdle);
  const json::Value doc = compatibility_workflow(state, "idle", kTime);
  EXPECT_EQ(text(at(doc, "artifactType")), R"("quor-control/workflow")");
  EXPECT_EQ(text(at(doc, "version")), "3");
  EXPECT_EQ(text(at(doc, "timestamp")), R"("2026-03-01T09:05:07Z")");
  EXPECT_TRUE(at(doc, "task").is_null());
  EXPECT_TRUE(at(doc, "currentStepId").is_null());
  ASSERT_EQ(at(doc, "steps").as_array().size(), 5u);
  const char* ids[] = {"prepare-context", "generate-run-packets", "validate-outcome",
                       "checkpoint-progress", "handoff-work"};
  const char* actions[] = {"Prepare context", "Generate run packets", "Validate outcome",
                           "Checkpoint progress", "Handoff work"};
  for (size_t i = 0; i < 5; ++i) {
    const json::Value& step = at(doc, "steps").as_array()[i];
    EXPECT_EQ(at(step, "stepId"), json::Value(ids[i]));
    EXPECT_EQ(at(step, "action"), json::Value(actions[i]));
    EXPECT_TRUE(at(step, "input").is_null());
    EXPECT_TRUE(at(at(step, "result"), "ok").is_null());
  }
  // Keys of the top level in byte order, exactly these.
  EXPECT_TRUE(text(doc).starts_with(
      R"({"artifactType":"quor-control/workflow","currentStepId":null,"status":"pending","steps":[)"))
      << text(doc);
  EXPECT_TRUE(
      text(doc).ends_with(R"(],"task":null,"timestamp":"2026-03-01T09:05:07Z","version":3})"))
      << text(doc);
}

// The state's reason fills the failed step's failureReason, and its next command fills both
// suggestedFix and retryCommand. The task becomes each step's input and the document's task, and
// updatedAt takes the given time rather than the state's.
TEST(DocumentsTest, WorkflowFailedStepCarriesReasonAndRetry) {
  const StoredExecutionState state =
      make_state(L::kFailed, "Ship it", "tests failed", "quor retry");
  const json::Value doc = compatibility_workflow(state, "validate", kTime);
  const json::Array& steps = at(doc, "steps").as_array();
  // Compared as a whole, so any extra or missing key in the step fails.
  expect_json(steps[2], R"({
    "stepId": "validate-outcome", "action": "Validate outcome", "status": "failed",
    "input": "Ship it", "expectedOutput": null, "output": null, "validation": null,
    "failureReason": "tests failed", "attemptCount": 0, "retryCount": 0,
    "files": [], "skillsApplied": [],
    "tokenUsage": {"source": "none", "measuredTokens": null, "estimatedTokens": null,
                   "note": "No token usage has been recorded for this step yet."},
    "result": {"ok": false, "summary": null, "validation": null, "failureReason": "tests failed",
               "suggestedFix": "quor retry", "retryCommand": "quor retry"},
    "updatedAt": "2026-03-01T09:05:07Z"})");
  // A step that did not fail shows neither the reason nor the retry.
  expect_json(at(steps[0], "result"), R"({"ok": true, "summary": null, "validation": null,
    "failureReason": null, "suggestedFix": null, "retryCommand": null})");
  // A succeeded step has ok true and no reason, while a pending one, like steps[3], has a null ok.
  EXPECT_TRUE(at(steps[0], "failureReason").is_null());
  EXPECT_TRUE(at(at(steps[3], "result"), "ok").is_null());
  EXPECT_EQ(at(doc, "task"), json::Value("Ship it"));
}

// Without a reason or next command the step still fails, but every failure detail is null.
TEST(DocumentsTest, WorkflowFailedStepWithoutReasonOrCommand) {
  const json::Value doc = compatibility_workflow(make_state(L::kFailed, "T"), "validate", kTime);
  const json::Value& step = at(doc, "steps").as_array()[2];
  EXPECT_EQ(at(step, "status"), json::Value("failed"));
  EXPECT_TRUE(at(step, "failureReason").is_null());
  expect_json(at(step, "result"), R"({"ok": false, "summary": null, "validation": null,
    "failureReason": null, "suggestedFix": null, "retryCommand": null})");
}

// An idle plan has an empty hierarchy, low risk, no next commands, a summary taken from the
// readiness detail, and a single syntax verification layer. The steps are erased first so that the
// rest compares as one literal.
TEST(DocumentsTest, PlanOfSeededIdleState) {
  const StoredExecutionState state = make_state(L::kIdle);
  const RuntimeDecision decision = decision_from_state(state, "2026-03-01T09:00:00Z");
  json::Value doc = compatibility_execution_plan(state, decision, kTime);
  ASSERT_TRUE(doc.is_object());
  doc.as_object().erase("steps");
  expect_json(doc, R"({
    "artifactType": "quor-control/execution-plan", "version": 2, "task": null, "intent": null,
    "hierarchy": {"goal": null, "subtasks": []}, "state": "idle", "currentStepIndex": 0,
    "confidence": null, "risk": "low", "blocked": false,
    "summary": "Repo-local state is loaded and no active execution is in flight.",
    "nextCommands": [], "lastError": null,
    "contextSnapshot": {"selectedFiles": [], "selectedModuleGroups": [],
      "forwardDependencies": [], "reverseDependencies": [], "dependencyChains": {},
      "confidence": null, "contextTreePath": null},
    "impactPreview": {"likelyFiles": [], "moduleGroups": []},
    "verificationLayers": [{"id": "syntax",
      "description": "Syntax and shape validation for the selected scope."}],
    "partialResults": [], "evalSummary": null, "updatedAt": "2026-03-01T09:05:07Z"})");
}

// decision_from_state picks prepare for this blocked state and copies the state's next command
// into the decision. Every plan step's command is that decision command, and every retryCommand is
// the state's next command.
TEST(DocumentsTest, PlanStepsOfBlockedPrepareWithDerivedDecision) {
  const StoredExecutionState state =
      make_state(L::kBlocked, "Ship it", "context missing", "quor fix", "quor prepare");
  const RuntimeDecision decision = decision_from_state(state, "2026-03-01T09:00:00Z");
  ASSERT_EQ(decision.current_step_id, "prepare");
  const json::Value doc = compatibility_execution_plan(state, decision, kTime);
  const json::Array& steps = at(doc, "steps").as_array();
  // The failed prepare step's result carries the state's reason and the fix as its suggestion, and
  // its fixCommand and retryCommand are both the next command.
  expect_json(steps[0], R"({
    "id": "prepare", "description": "Prepare bounded context", "command": "quor fix",
    "expectedOutput": "Prepare bounded context",
    "expectedOutcome": {"expectedFiles": [], "expectedChanges": []},
    "validation": "Runtime-derived snapshot", "status": "failed", "workflowStepId": null,
    "result": {"ok": false, "summary": null, "validation": null,
               "failureReason": "context missing", "suggestedFix": "quor fix"},
    "fixCommand": "quor fix", "retryCommand": "quor fix"})");
  // Not failed: the retry command stays, the fix and the suggestion do not.
  expect_json(steps[1], R"({
    "id": "execute", "description": "Modify the selected files", "command": "quor fix",
    "expectedOutput": "Modify the selected files",
    "expectedOutcome": {"expectedFiles": [], "expectedChanges": []},
    "validation": "Runtime-derived snapshot", "status": "pending", "workflowStepId": null,
    "result": {"ok": null, "summary": null, "validation": null,
               "failureReason": null, "suggestedFix": null},
    "fixCommand": null, "retryCommand": "quor fix"})");
  // Derived recovery: fix from the next command, retry from the source command.
  expect_json(at(doc, "lastError"), R"({"errorType": "context_error", "retryStrategy": "expand",
    "reason": "context missing", "fixCommand": "quor fix", "retryCommand": "quor prepare"})");
  EXPECT_EQ(at(doc, "summary"), json::Value("context missing"));
  // A present task becomes the goal and the title of one subtask that lists all five plan step
  // ids.
  expect_json(at(doc, "hierarchy"), R"({"goal": "Ship it", "subtasks": [{"id": "primary",
    "title": "Ship it", "stepIds": ["prepare", "execute", "validate", "checkpoint", "handoff"]}]})");
  expect_json(at(doc, "nextCommands"), R"(["quor fix"])");
}

TEST(DocumentsTest, PlanLastErrorAndSummaryRules) {
  struct Case {
    const char* name;
    L lifecycle;
    const char* step;
    std::optional<RuntimeDecisionRecovery> recovery;
    Text state_next;
    const char* last_error;  // nullptr: null
    const char* summary;
  };
  // A failed state gives logic_error with re-plan, and a blocked one gives context_error with
  // expand. The reason is always the state's. fixCommand and retryCommand take the recovery's
  // values when present and otherwise the state's next command. The summary is the recovery's
  // reason whenever a recovery exists, even for a completed state, whose lastError stays null.
  // Otherwise the summary is the readiness detail.
  const Case cases[] = {
      {"failed_validate_no_recovery", L::kFailed, "validate", std::nullopt, "quor next",
       R"({"errorType":"logic_error","retryStrategy":"re-plan","reason":"why",
           "fixCommand":"quor next","retryCommand":"quor next"})",
       "Detail of the readiness."},
      {"failed_execute_packet", L::kFailed, "execute_packet", std::nullopt, std::nullopt,
       R"({"errorType":"logic_error","retryStrategy":"re-plan","reason":"why",
           "fixCommand":null,"retryCommand":null})",
       "Detail of the readiness."},
      {"blocked_generate_recovery_fix_only", L::kBlocked, "generate_packets",
       RuntimeDecisionRecovery{"blocked", "recovery reason", "quor fix", std::nullopt}, "quor next",
       R"({"errorType":"context_error","retryStrategy":"expand","reason":"why",
           "fixCommand":"quor fix","retryCommand":"quor next"})",
       "recovery reason"},
      {"completed_with_recovery", L::kCompleted, "checkpoint",
       RuntimeDecisionRecovery{"failed", "odd but supplied", std::nullopt, "quor retry"},
       "quor next", nullptr, "odd but supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredExecutionState state = make_state(c.lifecycle, "T", "why", c.state_next);
    RuntimeDecision decision = make_decision(c.step);
    decision.recovery = c.recovery;
    const json::Value doc = compatibility_execution_plan(state, decision, kTime);
    if (c.last_error) {
      expect_json(at(doc, "lastError"), c.last_error);
    } else {
      EXPECT_TRUE(at(doc, "lastError").is_null());
    }
    EXPECT_EQ(at(doc, "summary"), json::Value(c.summary));
  }
}

// In a running state fixCommand stays null, and nextCommands lists only the decision's next
// command.
TEST(DocumentsTest, PlanCommandComesFromDecisionAndRetryFromState) {
  const StoredExecutionState state = make_state(L::kRunning, "T", std::nullopt, "state next");
  RuntimeDecision decision = make_decision("execute_packet");
  decision.next_command = "decision next";
  const json::Value doc = compatibility_execution_plan(state, decision, kTime);
  const json::Value& step = at(doc, "steps").as_array()[0];
  EXPECT_EQ(at(step, "command"), json::Value("decision next"));
  EXPECT_EQ(at(step, "retryCommand"), json::Value("state next"));
  EXPECT_TRUE(at(step, "fixCommand").is_null());
  expect_json(at(doc, "nextCommands"), R"(["decision next"])");
}

// Without an action, the summary is the readiness detail and the priority is low. An action gives
// the summary "label: reason" and its own priority. The input signals name the lifecycle in its
// underscore spelling, the step and the decision source.
TEST(DocumentsTest, DecisionLogicWithAndWithoutNextAction) {
  RuntimeDecision plain = make_decision("idle");
  expect_json(compatibility_decision_logic(L::kIdle, plain, kTime), R"({
    "artifactType": "quor-control/decision-logic", "version": 1,
    "timestamp": "2026-03-01T09:05:07Z", "summary": "Detail of the readiness.",
    "decisionPriority": "low",
    "inputSignals": ["execution lifecycle: idle", "current step: idle",
                     "decision source: runtime-default"],
    "reasoningChain": [
      "Runtime decision state is the canonical source of truth for next-step decisions.",
      "The active runtime step is idle."],
    "ignoredSignals": ["Compatibility artifacts are runtime-derived snapshots."]})");

  RuntimeDecision with_action = make_decision("generate_packets");
  with_action.decision_source = "caller";
  with_action.next_action =
      RuntimeDecisionAction{"Generate run packets", std::nullopt, "Scope is ready.", "high"};
  const json::Value doc = compatibility_decision_logic(L::kPacketCreated, with_action, kTime);
  EXPECT_EQ(at(doc, "summary"), json::Value("Generate run packets: Scope is ready."));
  EXPECT_EQ(at(doc, "decisionPriority"), json::Value("high"));
  expect_json(at(doc, "inputSignals"),
              R"(["execution lifecycle: packet_created", "current step: generate_packets",
                  "decision source: caller"])");
}

TEST(DocumentsTest, LifecycleStages) {
  struct Case {
    L lifecycle;
    const char* step;
    const char* stage;
    const char* validation;  // nullptr: null
  };
  // Stages: queued is packetized whatever the step, running is validating only on validate,
  // blocked and failed share blocked with validation "error", and completed is checkpointed or
  // handed-off by step with "ok". Every other row has a null validation.
  const Case cases[] = {
      {L::kIdle, "idle", "idle", nullptr},
      {L::kPacketCreated, "generate_packets", "prepared", nullptr},
      {L::kQueued, "validate", "packetized", nullptr},
      {L::kRunning, "validate", "validating", nullptr},
      {L::kRunning, "execute_packet", "packetized", nullptr},
      {L::kBlocked, "validate", "blocked", "error"},
      {L::kFailed, "prepare", "blocked", "error"},
      {L::kCompleted, "checkpoint", "checkpointed", "ok"},
      {L::kCompleted, "handoff", "handed-off", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lifecycle.api_name()) + "/" + c.step);
    EXPECT_EQ(lifecycle_stage(c.lifecycle, c.step), c.stage);
    const json::Value doc = compatibility_runtime_lifecycle(
        make_state(c.lifecycle), make_decision(c.step), std::nullopt, kTime);
    EXPECT_EQ(at(doc, "currentStage"), json::Value(c.stage));
    EXPECT_EQ(at(doc, "validationStatus"),
              c.validation ? json::Value(c.validation) : json::Value(nullptr));
  }
}

// Builds an event whose fields differ from the state's, so tests can tell which source each
// lifecycle field is read from. Only the reason varies between calls.
RuntimeEvent make_event(Text reason) {
  RuntimeEvent e;
  e.event_id = 7;
  e.revision = 3;
  e.event_type = "repo-pack-selected";
  e.lifecycle = L::kQueued;  // the event's own lifecycle is not shown
  e.task = "Event task";
  e.source_command = "quor src";
  e.reason = std::move(reason);
  e.next_command = "quor event-next";
  e.blocked_by = {"x"};
  e.actor = "quor-runtime-pack";
  e.recorded_at = "2026-03-01T08:00:00Z";
  return e;
}

// Without an event, recentEvents is empty. With no action, nextRecommendedAction falls back to the
// readiness detail, and nextSuggestedCommand is the decision's absent next command.
TEST(DocumentsTest, RuntimeLifecycleWithoutEvents) {
  const StoredExecutionState state = make_state(L::kIdle);
  const RuntimeDecision decision = decision_from_state(state, "2026-03-01T09:00:00Z");
  expect_json(compatibility_runtime_lifecycle(state, decision, std::nullopt, kTime), R"({
    "artifactType": "quor-control/runtime-lifecycle", "version": 1,
    "timestamp": "2026-03-01T09:05:07Z", "currentTask": null, "currentStage": "idle",
    "validationStatus": null, "nextSuggestedCommand": null,
    "nextRecommendedAction": "Repo-local state is loaded and no active execution is in flight.",
    "recentEvents": []})");
}

// The event entry mixes sources. Its stage and status come from the state's lifecycle and the
// decision's step. Summary, validation and task come from the event, command from the event's next
// command, timestamp from its recorded time, and failureReason from the state's reason.
// currentTask is the state's task.
TEST(DocumentsTest, RuntimeLifecycleRecentEventOfBlockedState) {
  const StoredExecutionState state = make_state(L::kBlocked, "State task", "state reason");
  RuntimeDecision decision = make_decision("validate");
  decision.next_command = "quor decided";
  decision.next_action = RuntimeDecisionAction{"Fix it", "quor fix", "because", "critical"};
  const json::Value doc =
      compatibility_runtime_lifecycle(state, decision, make_event("event reason"), kTime);
  EXPECT_EQ(at(doc, "nextSuggestedCommand"), json::Value("quor decided"));
  EXPECT_EQ(at(doc, "nextRecommendedAction"), json::Value("Fix it"));
  EXPECT_EQ(at(doc, "currentTask"), json::Value("State task"));
  expect_json(at(doc, "recentEvents"), R"([{
    "timestamp": "2026-03-01T08:00:00Z", "type": "repo-pack-selected", "stage": "blocked",
    "status": "error", "summary": "event reason", "task": "Event task",
    "command": "quor event-next", "validation": "event reason",
    "failureReason": "state reason", "files": [], "skillsApplied": [],
    "tokenUsage": {"measuredTokens": null, "estimatedTokens": null, "source": "none"}}])");
}

// Without an event reason, the summary falls back to the readiness detail and validation is null.
// A running state on validate gives stage validating and status ok.
TEST(DocumentsTest, RuntimeLifecycleEventWithoutReason) {
  const StoredExecutionState state = make_state(L::kRunning, std::nullopt, "state reason");
  const json::Value doc = compatibility_runtime_lifecycle(state, make_decision("validate"),
                                                          make_event(std::nullopt), kTime);
  const json::Value& event = at(doc, "recentEvents").as_array().at(0);
  EXPECT_EQ(at(event, "summary"), json::Value("Detail of the readiness."));
  EXPECT_TRUE(at(event, "validation").is_null());
  EXPECT_EQ(at(event, "status"), json::Value("ok"));
  EXPECT_EQ(at(event, "stage"), json::Value("validating"));
  // Only a blocked or failed state shows its reason as the failure.
  EXPECT_TRUE(at(event, "failureReason").is_null());
}

// The snapshot has a null targetRoot and a fresh load state stamped with the given time. It holds
// the state's revision, hyphenated lifecycle, task, reason and next command, plus three decision
// fields. It is compared whole, so no other key may appear.
TEST(DocumentsTest, RepoControlSnapshot) {
  const StoredExecutionState state = make_state(L::kPacketCreated, "T", std::nullopt, "quor go");
  RuntimeDecision decision = make_decision("generate_packets");
  decision.readiness_label = "Packet created";
  expect_json(compatibility_repo_control_snapshot(state, decision, kTime), R"({
    "artifactType": "quor-control/repo-control-snapshot", "version": 1,
    "savedAt": "2026-03-01T09:05:07Z",
    "state": {
      "targetRoot": null,
      "loadState": {"source": "fresh", "freshness": "fresh",
                    "generatedAt": "2026-03-01T09:05:07Z", "snapshotSavedAt": null,
                    "snapshotAgeMs": null, "detail": "Runtime-derived snapshot"},
      "executionState": {"revision": 3, "lifecycle": "packet-created", "task": "T",
                         "reason": null, "nextCommand": "quor go"},
      "runtimeDecision": {"currentStepId": "generate_packets", "readinessLabel": "Packet created",
                          "decisionSource": "runtime-default"}}})");
}

}  // namespace
}  // namespace quor::db
