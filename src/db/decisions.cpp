/*
 * Derives the readiness summary and the next-step decision for a stored execution state, without
 * touching the store. readiness_from_state looks up the label, tone and default detail by
 * lifecycle. decision_from_state switches on the lifecycle, guessing the current step from
 * substrings of the source command where the lifecycle alone does not fix it. It then copies the
 * readiness fields and the given time onto the result.
 */
#include "db/decisions.h"

#include <optional>

#include "models/text.h"

namespace quor::db {
namespace {

struct ReadinessRow {
  const char* label;
  const char* tone;
  const char* default_detail;
};

// Indexed by RuntimeLifecycle::Value.
constexpr ReadinessRow kReadiness[RuntimeLifecycle::kCount] = {
    {"Ready", "ready", "Repo-local state is loaded and no active execution is in flight."},
    {"Packet created", "ready", "Prepared scope and instructions are ready."},
    {"Queued", "ready", "Execution is queued."},
    {"Running", "ready", "Execution is running."},
    {"Workflow blocked", "blocked", "Quor recorded a blocking execution issue."},
    {"Workflow failed", "failed", "Quor recorded a failed execution state."},
    {"Completed", "ready", "Execution completed."},
};

// A missing source command becomes an empty view, which every substring test below misses, so the
// inference falls through to its default.
std::string_view source_command_of(const StoredExecutionState& s) {
  return s.source_command ? std::string_view(*s.source_command) : std::string_view();
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

RuntimeDecisionAction action(std::string text, std::optional<std::string> command,
                             const std::string& reason, std::string priority) {
  return RuntimeDecisionAction{std::move(text), std::move(command), reason, std::move(priority)};
}

}  // namespace

RuntimeReadiness readiness_from_state(const StoredExecutionState& state) {
  // The lifecycle value is used as an array index, so it must be one of the kCount values; a
  // stored reason replaces the row's default detail.
  const ReadinessRow& row = kReadiness[static_cast<int>(state.lifecycle)];
  return RuntimeReadiness{row.label, row.tone, state.reason ? *state.reason : row.default_detail,
                          state.next_command};
}

std::string infer_running_step_id(const StoredExecutionState& state) {
  const std::string_view cmd = source_command_of(state);
  // Order decides overlaps: a command holding both words, as in "validate --run", maps to validate
  // because that test comes first.
  if (contains(cmd, "validate")) return "validate";
  if (contains(cmd, "run")) return "execute_packet";
  if (contains(cmd, "prepare")) return "prepare";
  return "execute_packet";
}

std::string infer_running_step_label(const StoredExecutionState& state) {
  const std::string id = infer_running_step_id(state);
  if (id == "prepare") return "Prepare bounded context";
  if (id == "validate") return "Validate outcome";
  return "Execute packet";
}

std::string infer_blocked_step_id(const StoredExecutionState& state) {
  const std::string_view cmd = source_command_of(state);
  // The blocked order differs from the running one: prepare is tested before run, and a command
  // that matches nothing, or is absent, is taken as a validate step.
  if (contains(cmd, "prepare")) return "prepare";
  if (contains(cmd, "run")) return "execute_packet";
  if (contains(cmd, "checkpoint")) return "checkpoint";
  if (contains(cmd, "handoff")) return "handoff";
  return "validate";
}

std::string blocked_step_label(std::string_view step_id) {
  if (step_id == "prepare") return "Prepare bounded context";
  if (step_id == "handoff") return "Handoff work";
  if (step_id == "checkpoint") return "Checkpoint progress";
  if (step_id == "execute_packet") return "Execute packet";
  // Any other id, including ones not produced above, gets the validate label.
  return "Validate outcome";
}

RuntimeDecision decision_from_state(const StoredExecutionState& state,
                                    std::string_view updated_at) {
  const RuntimeReadiness readiness = readiness_from_state(state);
  const std::string& detail = readiness.detail;
  RuntimeDecision d;
  switch (state.lifecycle) {
    case RuntimeLifecycle::kIdle:
      d.current_step_id = "idle";
      d.current_step_label = "Idle";
      d.current_step_status = "pending";
      break;
    case RuntimeLifecycle::kPacketCreated:
      d.current_step_id = "generate_packets";
      d.current_step_label = "Generate run packets";
      d.current_step_status = "pending";
      d.next_action = action("Generate run packets", state.next_command, detail, "high");
      break;
    case RuntimeLifecycle::kQueued:
      d.current_step_id = "execute_packet";
      d.current_step_label = "Execute packet";
      d.current_step_status = "pending";
      // A queued state gives a high-priority action with no command, whatever next_command holds.
      d.next_action =
          action("Open latest task packet and execute it", std::nullopt, detail, "high");
      break;
    case RuntimeLifecycle::kRunning: {
      d.current_step_id = infer_running_step_id(state);
      d.current_step_label = infer_running_step_label(state);
      d.current_step_status = "running";
      // The next command is preferred; a running state without one points back at the command that
      // started it.
      auto command = state.next_command ? state.next_command : state.source_command;
      d.next_action = action(d.current_step_label, std::move(command), detail, "normal");
      break;
    }
    case RuntimeLifecycle::kBlocked:
    case RuntimeLifecycle::kFailed:
      d.current_step_id = infer_blocked_step_id(state);
      d.current_step_label = blocked_step_label(d.current_step_id);
      d.current_step_status = "failed";
      // A blocked or failed state gets an action only when there is a command to run; recovery is
      // filled either way and names which of the two it is.
      if (state.next_command) {
        d.next_action =
            action("Fix the blocking execution issue", state.next_command, detail, "critical");
      }
      d.recovery = RuntimeDecisionRecovery{
          state.lifecycle == RuntimeLifecycle::kBlocked ? "blocked" : "failed", detail,
          state.next_command, state.source_command};
      break;
    case RuntimeLifecycle::kCompleted:
      d.current_step_id = "checkpoint";
      d.current_step_label = "Checkpoint progress";
      d.current_step_status = "pending";
      if (state.next_command) {
        d.next_action = action("Checkpoint progress", state.next_command, detail, "normal");
      }
      break;
  }
  // These fields come from the state and the readiness for every lifecycle, after the switch.
  d.next_command = state.next_command;
  d.readiness_label = readiness.label;
  d.readiness_tone = readiness.tone;
  d.readiness_detail = readiness.detail;
  d.decision_source = std::string(kRuntimeDefaultSource);
  d.updated_at = std::string(updated_at);
  return d;
}

RuntimeDecision normalize_runtime_decision(RuntimeDecision decision, std::string_view now) {
  // Only a blank stamp is replaced; a supplied one, however old, is kept.
  if (is_blank(decision.updated_at)) decision.updated_at = std::string(now);
  return decision;
}

}  // namespace quor::db
