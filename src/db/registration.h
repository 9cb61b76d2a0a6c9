// Target registration: the first step of every operation on a target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/error.h"
#include "store/sqlite.h"

namespace quor::db {

// Upserts the repo_targets row of the normalised `root` and gives its id. A target
// without execution state is bootstrapped (legacy import, else an idle seed at
// revision 0) in one immediate transaction that first re-checks that no state
// exists, so concurrent first calls bootstrap once and a failure leaves no state.
// A target with state gets the derived decision of its revision when it has none.
// Only an open passes a label, project type or profile name.
Result<int64_t> ensure_initialized(Connection& conn, const std::filesystem::path& root,
                                   const std::optional<std::string>& root_label,
                                   const std::optional<std::string>& project_type,
                                   const std::optional<std::string>& profile_name);

// The normalised root of an operation that changes a target, with its connection.
// Opening creates a root that did not exist; the steps that follow (materialiser,
// snapshot) then find it and name it canonically, so it is named again here and
// every step of the request meets on one target row.
struct OpenedRoot {
  std::filesystem::path root;
  Connection conn;
};
Result<OpenedRoot> open_root(std::string_view target_root);

// The label a target gets without one of its own: the root's last path component,
// else (for "/") the whole root text.
std::string default_root_label(const std::filesystem::path& root);

}  // namespace quor::db
