/*
 * Puts blocker lists and artifact maps into a single form: trimmed, free of empties and repeats,
 * and in first-seen order. The merge runs the same normalisation on its result.
 */
#include "db/state_values.h"

#include <set>
#include <string_view>

#include "models/text.h"

namespace quor::db {

std::vector<std::string> normalize_string_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // The views point into the input strings, which outlive the loop. Because repeats are found
  // after trimming, ["a", " a ", "", "b"] gives ["a", "b"].
  std::set<std::string_view> seen;
  for (const auto& item : list) {
    const std::string_view t = trim_unicode_whitespace(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

Artifacts normalize_artifacts(const Artifacts& artifacts) {
  Artifacts out;
  for (const auto& [key, list] : artifacts) {
    auto normalized = normalize_string_list(list);
    if (!normalized.empty()) out.emplace(key, std::move(normalized));
  }
  return out;
}

// An incoming list that normalises to empty leaves the existing key alone: existing {x:[a]} with
// incoming {x:[" "], y:[b]} gives {x:[a], y:[b]}.
Artifacts merge_artifacts(const Artifacts& existing, const std::optional<Artifacts>& incoming) {
  Artifacts merged = existing;
  if (incoming) {
    for (const auto& [key, list] : *incoming) {
      auto normalized = normalize_string_list(list);
      if (!normalized.empty()) merged.insert_or_assign(key, std::move(normalized));
    }
  }
  return normalize_artifacts(merged);
}

}  // namespace quor::db
