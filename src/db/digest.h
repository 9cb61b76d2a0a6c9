// SHA-256 of texts that the store hashes (state digests, graph content hashes).
#pragma once

#include <string>
#include <string_view>

namespace quor::db {

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace quor::db
