// The five compatibility documents: pure functions from the stored state, the
// decision of its revision, the latest event and the materialisation time to a
// dynamic JSON value (keys sorted at every level). None of them can fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "db/state_rows.h"
#include "models/answers.h"
#include "models/decision.h"
#include "models/json_value.h"
#include "models/lifecycle.h"

namespace quor::db {

// Status ("pending", "running", "success", "failed") of step `index` (0 to 4) of
// the five-step workflow, shared by the workflow and the execution-plan steps.
// `current_step` is compared byte for byte.
std::string_view compatibility_step_status(RuntimeLifecycle lifecycle, size_t index,
                                           std::string_view current_step);

// Stage of the runtime-lifecycle document ("idle", "prepared", "packetized", ...).
std::string_view lifecycle_stage(RuntimeLifecycle lifecycle, std::string_view current_step);

// "workflow.json".
json::Value compatibility_workflow(const StoredExecutionState& state,
                                   std::string_view current_step_id, std::string_view timestamp);
json::Value workflow_step(std::string_view step_id, std::string_view action,
                          std::string_view status, const StoredExecutionState& state,
                          std::string_view timestamp);

// "execution-plan.json".
json::Value compatibility_execution_plan(const StoredExecutionState& state,
                                         const RuntimeDecision& decision,
                                         std::string_view timestamp);
json::Value execution_plan_step(std::string_view step_id, std::string_view description,
                                const StoredExecutionState& state, const RuntimeDecision& decision);

// "decision-logic.json".
json::Value compatibility_decision_logic(RuntimeLifecycle lifecycle,
                                         const RuntimeDecision& decision,
                                         std::string_view timestamp);

// "runtime-lifecycle.json"; `latest_event` is the event of the highest revision.
json::Value compatibility_runtime_lifecycle(const StoredExecutionState& state,
                                            const RuntimeDecision& decision,
                                            const std::optional<RuntimeEvent>& latest_event,
                                            std::string_view timestamp);

// "repo-control-snapshot.json".
json::Value compatibility_repo_control_snapshot(const StoredExecutionState& state,
                                                const RuntimeDecision& decision,
                                                std::string_view timestamp);

}  // namespace quor::db
