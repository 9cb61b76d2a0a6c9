// Readiness and decision derivation: pure functions of an execution state.
#pragma once

#include <string>
#include <string_view>

#include "db/state_rows.h"
#include "models/answers.h"
#include "models/decision.h"

namespace quor::db {

inline constexpr std::string_view kRuntimeDefaultSource = "runtime-default";

RuntimeReadiness readiness_from_state(const StoredExecutionState& state);

// The derived decision, stamped with updated_at; source "runtime-default".
RuntimeDecision decision_from_state(const StoredExecutionState& state, std::string_view updated_at);

// Step inference from the source command (case-sensitive substring tests).
std::string infer_running_step_id(const StoredExecutionState& state);
std::string infer_running_step_label(const StoredExecutionState& state);
std::string infer_blocked_step_id(const StoredExecutionState& state);
std::string blocked_step_label(std::string_view step_id);

// A supplied decision with a blank updatedAt replaced by `now`; otherwise unchanged.
RuntimeDecision normalize_runtime_decision(RuntimeDecision decision, std::string_view now);

}  // namespace quor::db
