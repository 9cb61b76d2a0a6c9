/*
 * Computes a one-shot SHA-256 through OpenSSL's EVP interface and returns it as lowercase hex.
 */
#include "db/digest.h"

#include <openssl/evp.h>

#include "models/text.h"

namespace quor::db {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_lower({digest, len});
}

}  // namespace quor::db
