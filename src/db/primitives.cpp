#include "db/primitives.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "models/text.h"

namespace quor::db {
namespace {

// 9999-12-31T23:59:59Z
constexpr int64_t kLastFormattableSecond = 253'402'300'799;

}  // namespace

std::string format_timestamp(int64_t unix_seconds) {
  if (unix_seconds < 0 || unix_seconds > kLastFormattableSecond) unix_seconds = 0;
  const int64_t days = unix_seconds / 86'400;
  const int64_t rest = unix_seconds % 86'400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                    static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), static_cast<long long>(rest / 3600),
                    static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  if (n != 20) return std::string(kEpochTimestamp);
  return std::string(buf, 20);
}

std::string timestamp_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return format_timestamp(secs < 0 ? 0 : secs);
}

std::string lossy_path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

Result<std::filesystem::path> normalize_target_root(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return fail("target_root is required");
  std::filesystem::path path{std::string(trimmed)};
  // A name with a NUL byte cannot exist; the OS calls would see a truncated name.
  if (trimmed.find('\0') != std::string_view::npos) return path;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return path;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

Result<std::string> json_string(const std::vector<std::string>& list) {
  return json::write_direct(list);
}

Result<std::string> json_string(const Artifacts& artifacts) {
  return json::write_direct(artifacts);
}

Result<std::string> json_string(const std::optional<RuntimeDecisionAction>& action) {
  return json::write_direct(action);
}

Result<std::string> json_string(const std::optional<RuntimeDecisionRecovery>& recovery) {
  return json::write_direct(recovery);
}

Result<std::string> json_string(const json::Value& value) { return json::write(value); }

std::vector<std::string> normalize_string_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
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

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_lower({digest, len});
}

}  // namespace quor::db
