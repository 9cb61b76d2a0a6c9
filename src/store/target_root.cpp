#include "store/target_root.h"

#include <system_error>

#include "models/text.h"

namespace quor::db {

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

}  // namespace quor::db
