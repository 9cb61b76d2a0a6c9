/*
 * Builds the five compatibility JSON documents from a stored execution state, the runtime decision
 * for it, the latest event and a timestamp. A fixed five-step table, indexed by position, feeds
 * compatibility_step_status, which turns a lifecycle and the decision's current step into a status
 * for each step. The workflow and execution-plan builders both use that status table, then find
 * their current step again as the first step that is running or failed. The decision-logic,
 * runtime-lifecycle and repo-control-snapshot builders copy fields from the decision, the event
 * and the state into fixed shapes. Every function here reads only its arguments and the constant
 * tables.
 */
#include "db/documents.h"

#include <array>
#include <string>
#include <utility>

namespace quor::db {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The step tables and the status switch assume exactly this many steps. In execution_plan_step,
// the index kStepCount itself means no matching step.
constexpr size_t kStepCount = 5;

// The decision step id that marks each of the five steps as current.
constexpr std::array<std::string_view, kStepCount> kDecisionStepIds{
    "prepare", "generate_packets", "validate", "checkpoint", "handoff"};

// Pairs a step's id with its readable label. Both are views of string literals, which lets the
// tables be constexpr.
struct StepName {
  std::string_view id;
  std::string_view label;
};

// Ids and labels for workflow.json. Position i here corresponds to position i in kDecisionStepIds,
// so reordering one table without the other changes which step reads as current.
constexpr std::array<StepName, kStepCount> kWorkflowSteps{{
    {"prepare-context", "Prepare context"},
    {"generate-run-packets", "Generate run packets"},
    {"validate-outcome", "Validate outcome"},
    {"checkpoint-progress", "Checkpoint progress"},
    {"handoff-work", "Handoff work"},
}};

// Ids and labels for execution-plan.json. These ids are looked up by value in execution_plan_step.
// The second id, "execute", differs from the decision id "generate_packets" at the same position.
constexpr std::array<StepName, kStepCount> kPlanSteps{{
    {"prepare", "Prepare bounded context"},
    {"execute", "Modify the selected files"},
    {"validate", "Validate the task outcome"},
    {"checkpoint", "Checkpoint the validated work"},
    {"handoff", "Handoff the work"},
}};

// The four step status words. ok_of, when_failed and current_step_index compare against these
// exact strings.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailed = "failed";

// Blocked and failed are treated alike when the plan and runtime-lifecycle documents report
// errors.
bool blocked_or_failed(RuntimeLifecycle lifecycle) {
  return lifecycle == RuntimeLifecycle::kBlocked || lifecycle == RuntimeLifecycle::kFailed;
}

// An absent optional becomes JSON null instead of a missing key, so each document keeps the same
// key set.
Value text_or_null(const std::optional<std::string>& text) {
  if (!text) return Value(nullptr);
  return Value(*text);
}

// Set only while the step is failed.
Value when_failed(std::string_view status, const std::optional<std::string>& text) {
  return status == kFailed ? text_or_null(text) : Value(nullptr);
}

// Three-way result flag: true for success, false for failed, and null for pending or running,
// which have no verdict yet.
Value ok_of(std::string_view status) {
  if (status == kSuccess) return Value(true);
  if (status == kFailed) return Value(false);
  return Value(nullptr);
}

// The first step that is running or failed, by position.
std::optional<size_t> current_step_index(const Array& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    // A step without a string "status" key is skipped, not treated as an error.
    const Value* status = steps[i].find("status");
    if (status && status->is_string() &&
        (status->as_string() == kRunning || status->as_string() == kFailed)) {
      return i;
    }
  }
  // Reached when no step is running or failed, for example when all steps are pending. Each caller
  // picks its own fallback: null for the workflow, 0 for the plan.
  return std::nullopt;
}

}  // namespace

// Index 0 to 4 lines up with kDecisionStepIds. An out-of-range index, such as the one produced for
// an unknown plan id, is always pending.
std::string_view compatibility_step_status(RuntimeLifecycle lifecycle, size_t index,
                                           std::string_view current_step) {
  if (index >= kStepCount) return kPending;
  // is_current holds only when the decision names this exact step, so within one lifecycle at most
  // one index can be current.
  const bool is_current = current_step == kDecisionStepIds[index];
  switch (lifecycle) {
    case RuntimeLifecycle::kIdle:
      return kPending;
    case RuntimeLifecycle::kPacketCreated:
      // Packet created: step 0 is success, step 1 running and steps 2 to 4 pending, whatever the
      // current step is.
      return index == 0 ? kSuccess : index == 1 ? kRunning : kPending;
    case RuntimeLifecycle::kQueued:
      return index < 2 ? kSuccess : kPending;
    case RuntimeLifecycle::kRunning:
      if (index < 2) return kSuccess;
      // Running: the validate step (index 2) runs only while the decision points at "validate".
      // For example, current "checkpoint" leaves index 2 pending, so no step reads as running.
      return index == 2 && is_current ? kRunning : kPending;
    case RuntimeLifecycle::kBlocked:
    case RuntimeLifecycle::kFailed:
      // Blocked or failed: the current step is failed. For example, current "validate" gives
      // success, pending, failed, pending, pending. Current "prepare" makes step 0 itself failed.
      if (is_current) return kFailed;
      return index == 0 ? kSuccess : kPending;
    case RuntimeLifecycle::kCompleted:
      // Completed: the first three steps succeed. Checkpoint or handoff runs only if it is
      // current, so current "handoff" gives success three times, then pending, then running.
      if (index < 3) return kSuccess;
      return is_current ? kRunning : kPending;
  }
  // Reached only for a lifecycle value outside the named cases.
  return kPending;
}

// Only running and completed depend on the current step. Running at "validate" reads as
// validating, and completed at "handoff" reads as handed-off. Other steps give packetized and
// checkpointed.
std::string_view lifecycle_stage(RuntimeLifecycle lifecycle, std::string_view current_step) {
  switch (lifecycle) {
    case RuntimeLifecycle::kIdle:
      return "idle";
    case RuntimeLifecycle::kPacketCreated:
      return "prepared";
    case RuntimeLifecycle::kQueued:
      return "packetized";
    case RuntimeLifecycle::kRunning:
      return current_step == "validate" ? "validating" : "packetized";
    case RuntimeLifecycle::kBlocked:
    case RuntimeLifecycle::kFailed:
      return "blocked";
    case RuntimeLifecycle::kCompleted:
      return current_step == "handoff" ? "handed-off" : "checkpointed";
  }
  // Same fallback for a lifecycle value outside the named cases.
  return "idle";
}

// Builds one workflow step from an already computed status. The failure fields come from the
// state's reason and next command only when the status is failed. The counters, file lists and
// token usage are fixed placeholders.
json::Value workflow_step(std::string_view step_id, std::string_view action,
                          std::string_view status, const StoredExecutionState& state,
                          std::string_view timestamp) {
  // Computed once because it is needed both inside "result" and at the step's top level. The copy
  // inside result is taken first, and the top-level one is moved later.
  Value failure_reason = when_failed(status, state.reason);
  Object result{
      {"ok", ok_of(status)},
      {"summary", nullptr},
      {"validation", nullptr},
      {"failureReason", failure_reason},
      {"suggestedFix", when_failed(status, state.next_command)},
      {"retryCommand", when_failed(status, state.next_command)},
  };
  // No token usage is recorded here: source is "none" and both counts are null.
  Object token_usage{
      {"source", "none"},
      {"measuredTokens", nullptr},
      {"estimatedTokens", nullptr},
      {"note", "No token usage has been recorded for this step yet."},
  };
  return Object{
      {"stepId", step_id},
      {"action", action},
      {"status", status},
      {"input", text_or_null(state.task)},
      {"expectedOutput", nullptr},
      {"output", nullptr},
      {"validation", nullptr},
      {"failureReason", std::move(failure_reason)},
      {"attemptCount", 0},
      {"retryCount", 0},
      {"files", Array{}},
      {"skillsApplied", Array{}},
      {"tokenUsage", std::move(token_usage)},
      {"result", std::move(result)},
      {"updatedAt", timestamp},
  };
}

// Step statuses come from compatibility_step_status. currentStepId is then derived back from those
// statuses rather than copied from current_step_id, so a current step that reads as pending yields
// null.
json::Value compatibility_workflow(const StoredExecutionState& state,
                                   std::string_view current_step_id, std::string_view timestamp) {
  Array steps;
  for (size_t i = 0; i < kStepCount; ++i) {
    steps.push_back(workflow_step(kWorkflowSteps[i].id, kWorkflowSteps[i].label,
                                  compatibility_step_status(state.lifecycle, i, current_step_id),
                                  state, timestamp));
  }
  Value current = nullptr;
  // Example: blocked with current "validate" makes index 2 failed, so currentStepId is
  // "validate-outcome".
  if (auto index = current_step_index(steps)) current = Value(kWorkflowSteps[*index].id);

  // Packet-created, queued and running all fall through to the default overall status of running.
  std::string_view status = "running";
  switch (state.lifecycle) {
    case RuntimeLifecycle::kIdle:
      status = "pending";
      break;
    case RuntimeLifecycle::kBlocked:
    case RuntimeLifecycle::kFailed:
      status = "failed";
      break;
    case RuntimeLifecycle::kCompleted:
      status = "success";
      break;
    default:
      break;
  }
  return Object{
      {"artifactType", "quor-control/workflow"},
      {"version", 3},
      {"timestamp", timestamp},
      {"task", text_or_null(state.task)},
      {"status", status},
      {"currentStepId", std::move(current)},
      {"steps", std::move(steps)},
  };
}

// Finds the step's position by id in kPlanSteps. An unknown id keeps index kStepCount, which
// compatibility_step_status reports as pending.
json::Value execution_plan_step(std::string_view step_id, std::string_view description,
                                const StoredExecutionState& state,
                                const RuntimeDecision& decision) {
  size_t index = kStepCount;
  for (size_t i = 0; i < kStepCount; ++i) {
    // The ids in kPlanSteps are distinct, so at most one position matches.
    if (kPlanSteps[i].id == step_id) index = i;
  }
  // The status is keyed on the decision's current step, not on the state.
  const std::string_view status =
      compatibility_step_status(state.lifecycle, index, decision.current_step_id);
  Object result{
      {"ok", ok_of(status)},
      {"summary", nullptr},
      {"validation", nullptr},
      {"failureReason", when_failed(status, state.reason)},
      {"suggestedFix", when_failed(status, state.next_command)},
  };
  // retryCommand carries the state's next command whatever the status, while fixCommand appears
  // only on a failed step. command comes from the decision.
  return Object{
      {"id", step_id},
      {"description", description},
      {"command", text_or_null(decision.next_command)},
      {"expectedOutput", description},
      {"expectedOutcome", Object{{"expectedFiles", Array{}}, {"expectedChanges", Array{}}}},
      {"validation", "Runtime-derived snapshot"},
      {"status", status},
      {"workflowStepId", nullptr},
      {"result", std::move(result)},
      {"fixCommand", when_failed(status, state.next_command)},
      {"retryCommand", text_or_null(state.next_command)},
  };
}

// Assembles execution-plan.json. Its step statuses follow the same table as the workflow, keyed on
// decision.current_step_id.
json::Value compatibility_execution_plan(const StoredExecutionState& state,
                                         const RuntimeDecision& decision,
                                         std::string_view timestamp) {
  Array steps;
  for (const StepName& step : kPlanSteps) {
    steps.push_back(execution_plan_step(step.id, step.label, state, decision));
  }
  // Falls back to 0 when no step is running or failed. Examples are idle, where all steps are
  // pending, and completed with current "validate", where the steps are success three times and
  // then pending.
  const int64_t current_index = static_cast<int64_t>(current_step_index(steps).value_or(0));

  Array subtasks;
  // One "primary" subtask listing all five plan step ids exists only when the state has a task.
  // Otherwise subtasks is empty.
  if (state.task) {
    Array step_ids;
    for (const StepName& step : kPlanSteps) step_ids.emplace_back(step.id);
    subtasks.push_back(
        Object{{"id", "primary"}, {"title", *state.task}, {"stepIds", std::move(step_ids)}});
  }

  // Unlike the workflow's overall status, blocked and failed map to distinct plan states here.
  std::string_view plan_state = "idle";
  switch (state.lifecycle) {
    case RuntimeLifecycle::kIdle:
      plan_state = "idle";
      break;
    case RuntimeLifecycle::kPacketCreated:
      plan_state = "ready";
      break;
    case RuntimeLifecycle::kQueued:
    case RuntimeLifecycle::kRunning:
      plan_state = "executing";
      break;
    case RuntimeLifecycle::kBlocked:
      plan_state = "blocked";
      break;
    case RuntimeLifecycle::kFailed:
      plan_state = "failed";
      break;
    case RuntimeLifecycle::kCompleted:
      plan_state = "completed";
      break;
  }

  const bool blocked = blocked_or_failed(state.lifecycle);
  Value last_error = nullptr;
  if (blocked) {
    // A stop while preparing or generating packets is classed as a context error with retry
    // strategy "expand". Any other current step is a logic error with "re-plan".
    const bool context_step =
        decision.current_step_id == "prepare" || decision.current_step_id == "generate_packets";
    // The recovery's commands win; the state's next command fills in for them.
    std::optional<std::string> fix = state.next_command;
    std::optional<std::string> retry = state.next_command;
    if (decision.recovery) {
      if (decision.recovery->fix_command) fix = decision.recovery->fix_command;
      if (decision.recovery->retry_command) retry = decision.recovery->retry_command;
    }
    // lastError stays null unless the lifecycle is blocked or failed.
    last_error = Object{
        {"errorType", context_step ? "context_error" : "logic_error"},
        {"retryStrategy", context_step ? "expand" : "re-plan"},
        {"reason", text_or_null(state.reason)},
        {"fixCommand", text_or_null(fix)},
        {"retryCommand", text_or_null(retry)},
    };
  }

  Array next_commands;
  // Holds at most one command, taken from the decision rather than the state.
  if (decision.next_command) next_commands.emplace_back(*decision.next_command);

  // Context, impact preview and partial results are fixed empty shapes, and the only verification
  // layer is the syntax one.
  Object context_snapshot{
      {"selectedFiles", Array{}},       {"selectedModuleGroups", Array{}},
      {"forwardDependencies", Array{}}, {"reverseDependencies", Array{}},
      {"dependencyChains", Object{}},   {"confidence", nullptr},
      {"contextTreePath", nullptr},
  };
  Array verification_layers{Object{
      {"id", "syntax"},
      {"description", "Syntax and shape validation for the selected scope."},
  }};

  // summary is the recovery's reason when a recovery exists, otherwise the decision's readiness
  // detail.
  return Object{
      {"artifactType", "quor-control/execution-plan"},
      {"version", 2},
      {"task", text_or_null(state.task)},
      {"intent", nullptr},
      {"hierarchy", Object{{"goal", text_or_null(state.task)}, {"subtasks", std::move(subtasks)}}},
      {"state", plan_state},
      {"currentStepIndex", current_index},
      {"confidence", nullptr},
      {"risk", "low"},
      {"blocked", blocked},
      {"summary", decision.recovery ? decision.recovery->reason : decision.readiness_detail},
      {"steps", std::move(steps)},
      {"nextCommands", std::move(next_commands)},
      {"lastError", std::move(last_error)},
      {"contextSnapshot", std::move(context_snapshot)},
      {"impactPreview", Object{{"likelyFiles", Array{}}, {"moduleGroups", Array{}}}},
      {"verificationLayers", std::move(verification_layers)},
      {"partialResults", Array{}},
      {"evalSummary", nullptr},
      {"updatedAt", timestamp},
  };
}

// Without a next action, the summary is the readiness detail and the priority is "low". With one,
// say action "run" and reason "ready", the summary becomes "run: ready" and the priority is copied
// from the action.
json::Value compatibility_decision_logic(RuntimeLifecycle lifecycle,
                                         const RuntimeDecision& decision,
                                         std::string_view timestamp) {
  std::string summary = decision.readiness_detail;
  std::string priority = "low";
  if (decision.next_action) {
    summary = decision.next_action->action + ": " + decision.next_action->reason;
    priority = decision.next_action->priority;
  }
  const std::string& step = decision.current_step_id;
  // The input signals are plain text lines echoing the lifecycle's API name, the current step and
  // the decision source.
  Array input_signals{
      Value("execution lifecycle: " + std::string(lifecycle.api_name())),
      Value("current step: " + step),
      Value("decision source: " + decision.decision_source),
  };
  Array reasoning_chain{
      Value("Runtime decision state is the canonical source of truth for next-step decisions."),
      Value("The active runtime step is " + step + "."),
  };
  return Object{
      {"artifactType", "quor-control/decision-logic"},
      {"version", 1},
      {"timestamp", timestamp},
      {"summary", std::move(summary)},
      {"decisionPriority", std::move(priority)},
      {"inputSignals", std::move(input_signals)},
      {"reasoningChain", std::move(reasoning_chain)},
      {"ignoredSignals", Array{Value("Compatibility artifacts are runtime-derived snapshots.")}},
  };
}

json::Value compatibility_runtime_lifecycle(const StoredExecutionState& state,
                                            const RuntimeDecision& decision,
                                            const std::optional<RuntimeEvent>& latest_event,
                                            std::string_view timestamp) {
  // The stage depends on the decision's current step through lifecycle_stage, so it agrees with
  // the workflow's step table.
  const std::string_view stage = lifecycle_stage(state.lifecycle, decision.current_step_id);
  const bool blocked = blocked_or_failed(state.lifecycle);

  // validationStatus is "error" for blocked or failed, "ok" for completed and null otherwise. The
  // two conditions exclude each other.
  Value validation_status = nullptr;
  if (blocked) validation_status = Value("error");
  if (state.lifecycle == RuntimeLifecycle::kCompleted) validation_status = Value("ok");

  Array recent_events;
  // recentEvents holds only the one latest event, and is empty when there is none.
  if (latest_event) {
    const RuntimeEvent& event = *latest_event;
    // The event's reason serves as both summary and validation. Without a reason, the summary
    // falls back to the readiness detail while validation is null.
    recent_events.push_back(Object{
        {"timestamp", event.recorded_at},
        {"type", event.event_type},
        {"stage", stage},
        {"status", blocked ? "error" : "ok"},
        {"summary", event.reason ? *event.reason : decision.readiness_detail},
        {"task", text_or_null(event.task)},
        {"command", text_or_null(event.next_command)},
        {"validation", text_or_null(event.reason)},
        {"failureReason", blocked ? text_or_null(state.reason) : Value(nullptr)},
        {"files", Array{}},
        {"skillsApplied", Array{}},
        {"tokenUsage",
         Object{{"measuredTokens", nullptr}, {"estimatedTokens", nullptr}, {"source", "none"}}},
    });
  }

  // nextRecommendedAction is the next action's name when there is one, otherwise the readiness
  // detail.
  return Object{
      {"artifactType", "quor-control/runtime-lifecycle"},
      {"version", 1},
      {"timestamp", timestamp},
      {"currentTask", text_or_null(state.task)},
      {"currentStage", stage},
      {"validationStatus", std::move(validation_status)},
      {"nextSuggestedCommand", text_or_null(decision.next_command)},
      {"nextRecommendedAction",
       decision.next_action ? decision.next_action->action : decision.readiness_detail},
      {"recentEvents", std::move(recent_events)},
  };
}

// The snapshot always reports itself as fresh, generated at the given timestamp, with null saved
// time and age.
json::Value compatibility_repo_control_snapshot(const StoredExecutionState& state,
                                                const RuntimeDecision& decision,
                                                std::string_view timestamp) {
  Object load_state{
      {"source", "fresh"},        {"freshness", "fresh"},
      {"generatedAt", timestamp}, {"snapshotSavedAt", nullptr},
      {"snapshotAgeMs", nullptr}, {"detail", "Runtime-derived snapshot"},
  };
  // This document uses the lifecycle's legacy name, where decision-logic uses its API name.
  Object execution_state{
      {"revision", state.revision},
      {"lifecycle", state.lifecycle.legacy_name()},
      {"task", text_or_null(state.task)},
      {"reason", text_or_null(state.reason)},
      {"nextCommand", text_or_null(state.next_command)},
  };
  Object runtime_decision{
      {"currentStepId", decision.current_step_id},
      {"readinessLabel", decision.readiness_label},
      {"decisionSource", decision.decision_source},
  };
  // targetRoot is always null in this snapshot.
  Object snapshot_state{
      {"targetRoot", nullptr},
      {"loadState", std::move(load_state)},
      {"executionState", std::move(execution_state)},
      {"runtimeDecision", std::move(runtime_decision)},
  };
  return Object{
      {"artifactType", "quor-control/repo-control-snapshot"},
      {"version", 1},
      {"savedAt", timestamp},
      {"state", std::move(snapshot_state)},
  };
}

}  // namespace quor::db
