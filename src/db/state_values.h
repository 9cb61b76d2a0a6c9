// The normal forms of the state's blocker list and artifact map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/decision.h"

namespace quor::db {

// Items trimmed; empty ones and exact repeats dropped; first-occurrence order.
std::vector<std::string> normalize_string_list(const std::vector<std::string>& list);
// Every list normalised; keys whose list ends empty dropped; keys kept as given.
Artifacts normalize_artifacts(const Artifacts& artifacts);
// Incoming non-empty (normalised) lists replace whole entries; then all normalised.
Artifacts merge_artifacts(const Artifacts& existing, const std::optional<Artifacts>& incoming);

}  // namespace quor::db
