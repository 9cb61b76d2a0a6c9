/*
 * Checks the helpers that normalise string lists and artifact maps, and merge artifact maps.
 */
#include "db/state_values.h"

#include <gtest/gtest.h>

namespace quor::db {
namespace {

using List = std::vector<std::string>;

TEST(NormalizeTest, StringList) {
  // Values are trimmed, blanks dropped and duplicates removed, keeping first-seen order.
  EXPECT_EQ(normalize_string_list({" a ", "a", "", "   ", "b", "a "}), (List{"a", "b"}));
  EXPECT_EQ(normalize_string_list({"A", "a", "\u3000A"}), (List{"A", "a"}));
  EXPECT_EQ(normalize_string_list({}), List{});
}

TEST(NormalizeTest, Artifacts) {
  // Keys are not trimmed and even an empty key survives, but a key whose values are all blank is
  // dropped.
  EXPECT_EQ(normalize_artifacts({{" x ", {"y"}}, {"docs", {" ", ""}}}),
            (Artifacts{{" x ", {"y"}}}));
  EXPECT_EQ(normalize_artifacts({{"", {"v"}}}), (Artifacts{{"", {"v"}}}));
}

TEST(NormalizeTest, MergeArtifacts) {
  const Artifacts existing{{"docs", {"a"}}, {"logs", {"l"}}};
  // An incoming list replaces the key's values, an empty one keeps them, new keys are added, and
  // nullopt only normalises the existing map.
  EXPECT_EQ(merge_artifacts(existing, Artifacts{{"docs", {" b ", "b"}}, {"logs", {}}}),
            (Artifacts{{"docs", {"b"}}, {"logs", {"l"}}}));
  EXPECT_EQ(merge_artifacts({{"docs", {" a", "a"}}, {"gone", {" "}}}, std::nullopt),
            (Artifacts{{"docs", {"a"}}}));
  EXPECT_EQ(merge_artifacts(existing, Artifacts{{"new", {"n"}}}),
            (Artifacts{{"docs", {"a"}}, {"logs", {"l"}}, {"new", {"n"}}}));
}

}  // namespace
}  // namespace quor::db
