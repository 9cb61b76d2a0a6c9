// SHA-256 of texts that the store hashes (state digests, graph content hashes).
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quor::db {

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
