// Random identifiers for new operations.
#pragma once

#include <string>

namespace quor::db {

// A random (version 4) UUID: 36 lowercase characters, groups 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace quor::db
