// The next-step decision of one revision, with its next action and recovery advice.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "models/json_record.h"

namespace quor {

// One suggested action: what to do, an optional command, why, and a priority given as text.
struct RuntimeDecisionAction {
  std::string action;
  std::optional<std::string> command;
  std::string reason;
  std::string priority;

  bool operator==(const RuntimeDecisionAction&) const = default;
};

// Recovery advice: its kind and reason, with separate optional commands to fix and to retry.
struct RuntimeDecisionRecovery {
  std::string kind;
  std::string reason;
  std::optional<std::string> fix_command;
  std::optional<std::string> retry_command;

  bool operator==(const RuntimeDecisionRecovery&) const = default;
};

// Next-step decision for one revision; its readiness_* members repeat the label, tone and detail
// shape of RuntimeReadiness.
struct RuntimeDecision {
  std::string current_step_id;
  std::string current_step_label;
  std::string current_step_status;
  std::optional<std::string> next_command;
  std::string readiness_label;
  std::string readiness_tone;
  std::string readiness_detail;
  // next_action and recovery can each be absent independently of the other.
  std::optional<RuntimeDecisionAction> next_action;
  std::optional<RuntimeDecisionRecovery> recovery;
  std::string decision_source;
  // Empty when a caller left it out; filled by normalize_runtime_decision before storing.
  std::string updated_at;

  // The defaulted comparison includes updated_at, so decisions that differ only in their timestamp
  // are unequal.
  bool operator==(const RuntimeDecision&) const = default;
};

}  // namespace quor

// Column form of action and recovery is json::write_direct: declaration order.
template <>
struct quor::json::Record<quor::RuntimeDecisionAction> {
  using R = quor::RuntimeDecisionAction;
  static constexpr std::string_view kName = "RuntimeDecisionAction";
  static constexpr std::array kFields{
      json::field<&R::action>("action"),
      json::field<&R::command>("command"),
      json::field<&R::reason>("reason"),
      json::field<&R::priority>("priority"),
  };
};

template <>
struct quor::json::Record<quor::RuntimeDecisionRecovery> {
  using R = quor::RuntimeDecisionRecovery;
  static constexpr std::string_view kName = "RuntimeDecisionRecovery";
  static constexpr std::array kFields{
      json::field<&R::kind>("kind"),
      json::field<&R::reason>("reason"),
      json::field<&R::fix_command>("fixCommand"),
      json::field<&R::retry_command>("retryCommand"),
  };
};

// Every key except updatedAt is read with json::field; updatedAt alone uses json::defaulted, which
// is how a decision without it ends up with an empty updated_at.
template <>
struct quor::json::Record<quor::RuntimeDecision> {
  using R = quor::RuntimeDecision;
  static constexpr std::string_view kName = "RuntimeDecision";
  // Eleven keys, in member order.
  static constexpr std::array kFields{
      json::field<&R::current_step_id>("currentStepId"),
      json::field<&R::current_step_label>("currentStepLabel"),
      json::field<&R::current_step_status>("currentStepStatus"),
      json::field<&R::next_command>("nextCommand"),
      json::field<&R::readiness_label>("readinessLabel"),
      json::field<&R::readiness_tone>("readinessTone"),
      json::field<&R::readiness_detail>("readinessDetail"),
      json::field<&R::next_action>("nextAction"),
      json::field<&R::recovery>("recovery"),
      json::field<&R::decision_source>("decisionSource"),
      json::defaulted<&R::updated_at>("updatedAt"),
  };
};
