#include "store/failed_opens.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::db {
namespace {

StoreIdentity identity(ino_t ino, off_t size = 4096) {
  StoreIdentity id;
  id.files[0].dev = 1;
  id.files[0].ino = ino;
  id.files[0].size = size;
  return id;
}

TEST(FailedOpensTest, AnswersOnlyForThePathAsItsFilesStood) {
  FailedOpens table(2);
  table.remember("/a", identity(1), Error("a failed"));
  ASSERT_TRUE(table.find("/a", identity(1)));
  EXPECT_EQ(table.find("/a", identity(1))->message(), "a failed");
  EXPECT_FALSE(table.find("/a", identity(1, 8192)));  // the file changed
  EXPECT_FALSE(table.find("/b", identity(1)));        // the same files under another name

  // A later failure of the same path replaces the earlier one.
  table.remember("/a", identity(2), Error("a failed again"));
  EXPECT_FALSE(table.find("/a", identity(1)));
  EXPECT_EQ(table.find("/a", identity(2))->message(), "a failed again");

  // Bounded: the oldest goes first.
  table.remember("/b", identity(3), Error("b failed"));
  table.remember("/c", identity(4), Error("c failed"));
  EXPECT_FALSE(table.find("/a", identity(2)));
  EXPECT_TRUE(table.find("/b", identity(3)));
  EXPECT_TRUE(table.find("/c", identity(4)));

  table.forget("/b");
  EXPECT_FALSE(table.find("/b", identity(3)));

  // Files that are gone identify nothing.
  table.remember("/d", StoreIdentity{}, Error("d failed"));
  EXPECT_FALSE(table.find("/d", StoreIdentity{}));
}

}  // namespace
}  // namespace quor::db
