// Rollback journals as SQLite writes them, for planting beside a store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace quor::testing {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline constexpr char kJournalMagic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";

// What SQLite appends to a journal that belongs to a multi-database commit: the
// super-journal's name, its length, its checksum (the sum of its bytes as char) and the
// journal magic.
inline std::string super_journal_trailer(const std::string& name) {
  uint32_t sum = 0;
  for (char c : name) sum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
  return name + be32(static_cast<uint32_t>(name.size())) + be32(sum) +
         std::string(kJournalMagic, 8);
}

inline std::string junk(size_t n) {
  std::mt19937 gen(7);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(gen() & 0xff);
  out[0] = 'J';  // not empty (a journal whose first byte is 0 is not hot), not the magic
  return out;
}

// A journal header as SQLite writes it, for 512-byte sectors and 4096-byte pages: no
// records, and a database of one page, so a played back journal truncates the store.
inline std::string journal_header() {
  std::string h =
      std::string(kJournalMagic, 8) + be32(0) + be32(0x5eed) + be32(1) + be32(512) + be32(4096);
  h.resize(512, '\0');
  return h;
}

}  // namespace quor::testing
