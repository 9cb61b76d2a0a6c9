#include "models/lifecycle.h"

#include <array>

namespace quor {

namespace {

constexpr std::array<std::string_view, RuntimeLifecycle::kCount> kApiNames = {
    "idle", "packet_created", "queued", "running", "blocked", "failed", "completed"};
constexpr std::array<std::string_view, RuntimeLifecycle::kCount> kLegacyNames = {
    "idle", "packet-created", "queued", "running", "blocked", "failed", "completed"};

// The Unicode White_Space characters, UTF-8 encoded.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool strip_front(std::string_view& s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.starts_with(w)) {
      s.remove_prefix(w.size());
      return true;
    }
  }
  return false;
}

bool strip_back(std::string_view& s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.ends_with(w)) {
      s.remove_suffix(w.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view RuntimeLifecycle::api_name() const { return kApiNames[v_]; }

std::string_view RuntimeLifecycle::legacy_name() const { return kLegacyNames[v_]; }

std::optional<RuntimeLifecycle> RuntimeLifecycle::from_any(std::string_view text) {
  while (strip_front(text)) {
  }
  while (strip_back(text)) {
  }
  for (int i = 0; i < kCount; ++i) {
    if (text == kApiNames[i]) return RuntimeLifecycle(static_cast<Value>(i));
  }
  if (text == kLegacyNames[kPacketCreated]) return RuntimeLifecycle(kPacketCreated);
  return std::nullopt;
}

}  // namespace quor
