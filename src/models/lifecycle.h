// Where a target's execution stands; two spellings (API and legacy files).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quor {

class RuntimeLifecycle {
 public:
  enum Value : uint8_t { kIdle, kPacketCreated, kQueued, kRunning, kBlocked, kFailed, kCompleted };
  static constexpr int kCount = 7;

  constexpr RuntimeLifecycle(Value v = kIdle) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "packet_created": HTTP, database, digest.
  std::string_view api_name() const;
  // "packet-created": execution-state.json, execution-events.ndjson, repo-control snapshot.
  std::string_view legacy_name() const;

  // Lenient parse: trims Unicode White_Space, accepts both spellings; no value otherwise.
  static std::optional<RuntimeLifecycle> from_any(std::string_view text);

 private:
  Value v_;
};

}  // namespace quor
