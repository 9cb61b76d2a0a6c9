/*
 * Checks that sha256_hex answers the lowercase hexadecimal SHA-256 digest of "abc".
 */
#include "db/digest.h"

#include <gtest/gtest.h>

namespace quor::db {
namespace {

TEST(DigestTest, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quor::db
