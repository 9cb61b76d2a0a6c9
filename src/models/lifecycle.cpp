/*
 * Gives each RuntimeLifecycle value its two spellings from two tables indexed by the enum value.
 * from_any turns text back into a value by trimming it and matching either table.
 */
#include "models/lifecycle.h"

#include <array>

#include "models/text.h"

namespace quor {

namespace {

constexpr std::array<std::string_view, RuntimeLifecycle::kCount> kApiNames = {
    "idle", "packet_created", "queued", "running", "blocked", "failed", "completed"};
constexpr std::array<std::string_view, RuntimeLifecycle::kCount> kLegacyNames = {
    "idle", "packet-created", "queued", "running", "blocked", "failed", "completed"};

}  // namespace

std::string_view RuntimeLifecycle::api_name() const { return kApiNames[v_]; }

std::string_view RuntimeLifecycle::legacy_name() const { return kLegacyNames[v_]; }

std::optional<RuntimeLifecycle> RuntimeLifecycle::from_any(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // The two tables differ only at packet_created/packet-created, so matching every API name plus
  // that one legacy spelling covers both.
  for (int i = 0; i < kCount; ++i) {
    if (text == kApiNames[i]) return RuntimeLifecycle(static_cast<Value>(i));
  }
  if (text == kLegacyNames[kPacketCreated]) return RuntimeLifecycle(kPacketCreated);
  return std::nullopt;
}

}  // namespace quor
