/*
 * Turns Unix seconds into fixed-width UTC text, normalises target roots, string lists and artifact
 * maps, writes JSON column text and computes SHA-256 hex digests through OpenSSL's EVP interface.
 * The free functions work only on their arguments. Sha256 owns an EVP context from construction to
 * destruction, takes data through update, and hex ends the digest.
 */
#include "db/primitives.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "models/query_reader.h"
#include "models/text.h"

namespace quor::db {
namespace {

// 9999-12-31T23:59:59Z
constexpr int64_t kLastFormattableSecond = 253'402'300'799;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Worked for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so d = 1, m
  // = 1 and y = 369 + 1600 + 1 = 1970. The era division rounds down for negative z.
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::string format_timestamp(int64_t unix_seconds) {
  // Out-of-range input is clamped to 0, so it formats as the epoch text rather than as a year that
  // does not fit in four digits.
  if (unix_seconds < 0 || unix_seconds > kLastFormattableSecond) unix_seconds = 0;
  const int64_t days = unix_seconds / 86'400;
  // Example: 90061 gives days 1 and rest 3661, which print as 1970-01-02T01:01:01Z.
  const int64_t rest = unix_seconds % 86'400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                    static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600),
                    static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  // An in-range value prints exactly 20 characters; any other count falls back to the epoch text
  // instead of returning a cut or padded string.
  if (n != 20) return std::string(kEpochTimestamp);
  return std::string(buf, 20);
}

std::string timestamp_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 yields the epoch text.
  return format_timestamp(secs < 0 ? 0 : secs);
}

std::string lossy_path_text(const std::filesystem::path& p) { return json::utf8_lossy(p.native()); }

// Only blank input fails. A missing path, one with a NUL byte, or one that canonical() cannot
// resolve comes back trimmed but otherwise as given.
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

// The seen set holds views into the items of `list`, so nothing is copied until it is kept.
// Example: {" a", "a ", "", "b"} gives {"a", "b"}.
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

// An incoming list that normalises to empty leaves the existing entry untouched rather than
// removing it. Example: existing {x: [a]} and incoming {x: [" "], y: [b, b]} give {x: [a], y:
// [b]}.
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

namespace {

// Each byte becomes two lowercase digits, high nibble first, so 0xAB gives "ab".
std::string hex_digest(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_digest(digest, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return hex_digest(digest, len);
}

}  // namespace quor::db
