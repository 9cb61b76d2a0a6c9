/*
 * Checks the JSON text that database columns hold for string lists, artifact maps, optional
 * decision records and generic JSON values, in both directions. Maps and json objects are written
 * compact with their keys sorted. Records keep their own field order, and empty optionals become
 * null. Parsing accepts surrounding whitespace, extra keys and any key order. It rejects null
 * where a list or map is required, rejects trailing text, and reports a missing field with its
 * line and column.
 */
#include "db/json_columns.h"

#include <gtest/gtest.h>

namespace quor::db {
namespace {

using List = std::vector<std::string>;

TEST(JsonColumnTest, ColumnTexts) {
  EXPECT_EQ(json_string(List{}).value(), "[]");
  EXPECT_EQ(json_string(List{"a", "\"q\""}).value(), R"(["a","\"q\""])");
  EXPECT_EQ(json_string(Artifacts{}).value(), "{}");
  // Keys come out in byte order, so uppercase "B" (0x42) precedes "a" and "b" whatever order they
  // were inserted in.
  EXPECT_EQ(json_string(Artifacts{{"b", {"1"}}, {"a", {}}, {"B", {"2"}}}).value(),
            R"({"B":["2"],"a":[],"b":["1"]})");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionRecovery>()).value(), "null");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionAction>()).value(), "null");
  // Record fields are written in the order the record declares them, not sorted, and an absent
  // command is written as null.
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionAction>(
                            RuntimeDecisionAction{"do", std::nullopt, "why", "high"}))
                .value(),
            R"({"action":"do","command":null,"reason":"why","priority":"high"})");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionRecovery>(
                            RuntimeDecisionRecovery{"blocked", "r", "fix", std::nullopt}))
                .value(),
            R"({"kind":"blocked","reason":"r","fixCommand":"fix","retryCommand":null})");
  json::Object inner{{"d", 2}, {"c", 3}};
  // Sorting reaches into nested objects too: the inner "d","c" is written as "c","d".
  json::Value v(json::Object{{"b", 1}, {"a", json::Value(inner)}});
  EXPECT_EQ(json_string(v).value(), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(JsonColumnTest, ParsingColumnTexts) {
  EXPECT_FALSE(json_from_str<List>("null")) << "null is no list";
  EXPECT_FALSE(json_from_str<Artifacts>("null")) << "null is no map";
  EXPECT_EQ(json_from_str<List>(" [\"a\"] \n").value(), List{"a"});
  EXPECT_FALSE(json_from_str<List>("[\"a\"] x")) << "trailing characters";
  EXPECT_EQ(json_from_str<std::optional<RuntimeDecisionRecovery>>(" null ").value(), std::nullopt);
  auto action = json_from_str<std::optional<RuntimeDecisionAction>>(
      R"({"priority":"p","reason":"r","extra":[1],"action":"a"})");
  ASSERT_TRUE(action) << action.error().message();
  EXPECT_EQ(*action, (RuntimeDecisionAction{"a", std::nullopt, "r", "p"}));
  auto missing =
      json_from_str<std::optional<RuntimeDecisionAction>>(R"({"action":"a","reason":"r"})");
  ASSERT_FALSE(missing);
  // Column 27 is the closing brace of the 27-character input, where the absence of priority is
  // noticed.
  EXPECT_EQ(missing.error().message(), "missing field `priority` at line 1 column 27");
}

}  // namespace
}  // namespace quor::db
