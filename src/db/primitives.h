// Small building blocks of every store operation: clock text, JSON column text,
// root normalisation and the blocker/artifact normalisers. All stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/decision.h"
#include "models/error.h"
#include "models/json_record.h"
#include "models/json_value.h"
#include "models/json_writer.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quor::db {

inline constexpr std::string_view kEpochTimestamp = "1970-01-01T00:00:00Z";

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ"; the epoch text before 1970 or past 9999.
// Thread-safe, never fails.
std::string timestamp_now();
// The same form for given Unix seconds (exposed for tests and imports).
std::string format_timestamp(int64_t unix_seconds);

// The path's bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& p);

// Trimmed text; canonical when it names an existing object (links followed).
// Error "target_root is required" when blank.
Result<std::filesystem::path> normalize_target_root(std::string_view text);

// Column texts (compact JSON): a list as an array, artifacts with sorted keys, an
// action or recovery in declaration order ("null" when absent), a free value with
// sorted keys. The error, if the writer ever fails, carries the writer's message.
Result<std::string> json_string(const std::vector<std::string>& list);
Result<std::string> json_string(const Artifacts& artifacts);
Result<std::string> json_string(const std::optional<RuntimeDecisionAction>& action);
Result<std::string> json_string(const std::optional<RuntimeDecisionRecovery>& recovery);
Result<std::string> json_string(const json::Value& value);

// Parses a column text back (white space allowed around the value). "null" gives an
// absent value for std::optional targets and an error for lists and maps. The error
// is the reader's message with its position.
template <class T>
Result<T> json_from_str(std::string_view text) {
  auto r = json::read_stored<T>(text);
  if (!r) return fail(r.error().to_string());
  return std::move(*r);
}

// Items trimmed; empty ones and exact repeats dropped; first-occurrence order.
std::vector<std::string> normalize_string_list(const std::vector<std::string>& list);
// Every list normalised; keys whose list ends empty dropped; keys kept as given.
Artifacts normalize_artifacts(const Artifacts& artifacts);
// Incoming non-empty (normalised) lists replace whole entries; then all normalised.
Artifacts merge_artifacts(const Artifacts& existing, const std::optional<Artifacts>& incoming);

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The same digest of bytes given in pieces, so a large text need not exist whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // ends the digest

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace quor::db
