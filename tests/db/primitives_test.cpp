/*
 * Table-driven unit tests for the database primitives: UTC timestamp text, trimming of Unicode
 * White_Space, lossy UTF-8 path text, normalising and merging string lists and artifact maps,
 * target root normalisation, the JSON text stored in columns, and sha256 hex. Each test checks
 * inputs against expected outputs, and the tests share no state besides their own temporary
 * directories.
 */
#include "db/primitives.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include "models/text.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::TempDir;
using List = std::vector<std::string>;

// The last two cases show that seconds outside the range 0 to the end of year 9999 fall back to
// the epoch text instead of failing.
TEST(TimestampTest, FormatsWholeSecondsInUtc) {
  const std::vector<std::pair<int64_t, const char*>> cases{
      {0, "1970-01-01T00:00:00Z"},
      {951'868'799, "2000-02-29T23:59:59Z"},
      {1'772'355'907, "2026-03-01T09:05:07Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "1970-01-01T00:00:00Z"},  // past 9999
      {-1, "1970-01-01T00:00:00Z"},               // before 1970
  };
  for (const auto& [secs, expected] : cases) EXPECT_EQ(format_timestamp(secs), expected) << secs;
}

// Every second between two time() reads is formatted with gmtime_r and strftime in the same
// layout, so a clock tick during the call still yields a match.
TEST(TimestampTest, NowAgreesWithTheSystemCalendar) {
  const time_t before = time(nullptr);
  const std::string now = timestamp_now();
  const time_t after = time(nullptr);
  // The shape is checked first, so a wrong format reports its own failure.
  ASSERT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  std::vector<std::string> allowed;
  for (time_t t = before; t <= after; ++t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    allowed.emplace_back(buf);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), now), allowed.end()) << now;
}

// The cases show that only characters with the White_Space property are trimmed, that both ends
// are trimmed while inner spaces stay, and that an input made only of such characters becomes
// empty.
TEST(TrimTest, UnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\t\n\v\f\r x \t", "x"},
      {"\u0085\u00A0\u1680x\u2000\u2005\u200A", "x"},
      {"\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
      {" a b ", "a b"},
      {"\u200Bx", "\u200Bx"},  // zero width space is not White_Space
      {"\u180Ex", "\u180Ex"},  // nor is the Mongolian vowel separator
      {"\u00A0", ""},
      {"", ""},
  };
  for (const auto& [in, expected] : cases)
    EXPECT_EQ(trim_unicode_whitespace(in), expected) << "input [" << in << "]";
}

// By the expected outputs, a well-started but cut-off sequence collapses into one U+FFFD, while a
// surrogate, an overlong form or a value past U+10FFFF yields one U+FFFD per byte. Valid
// multi-byte text passes through unchanged.
TEST(LossyTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\uFFFD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain/é/日本", "plain/é/日本"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xC0\xAF", r + r},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
  };
  for (const auto& [in, expected] : cases)
    EXPECT_EQ(lossy_path_text(std::filesystem::path(in)), expected) << in;
}

TEST(NormalizeTest, StringList) {
  EXPECT_EQ(normalize_string_list({" a ", "a", "", "   ", "b", "a "}), (List{"a", "b"}));
  EXPECT_EQ(normalize_string_list({"A", "a", "\u3000A"}), (List{"A", "a"}));
  EXPECT_EQ(normalize_string_list({}), List{});
}

// Only the values are normalised: a key whose list becomes empty is dropped, but keys themselves
// are neither trimmed nor rejected when empty.
TEST(NormalizeTest, Artifacts) {
  EXPECT_EQ(normalize_artifacts({{" x ", {"y"}}, {"docs", {" ", ""}}}),
            (Artifacts{{" x ", {"y"}}}));
  EXPECT_EQ(normalize_artifacts({{"", {"v"}}}), (Artifacts{{"", {"v"}}}));
}

// An incoming key replaces the existing list with its normalised values. An incoming empty list
// keeps the existing one ("logs" stays {"l"}). nullopt only normalises the existing map. New keys
// are added.
TEST(NormalizeTest, MergeArtifacts) {
  const Artifacts existing{{"docs", {"a"}}, {"logs", {"l"}}};
  EXPECT_EQ(merge_artifacts(existing, Artifacts{{"docs", {" b ", "b"}}, {"logs", {}}}),
            (Artifacts{{"docs", {"b"}}, {"logs", {"l"}}}));
  EXPECT_EQ(merge_artifacts({{"docs", {" a", "a"}}, {"gone", {" "}}}, std::nullopt),
            (Artifacts{{"docs", {"a"}}}));
  EXPECT_EQ(merge_artifacts(existing, Artifacts{{"new", {"n"}}}),
            (Artifacts{{"docs", {"a"}}, {"logs", {"l"}}, {"new", {"n"}}}));
}

// Existing paths are resolved through symlinks and dot segments to their canonical form, while
// missing ones are only trimmed, so relative text and ".." survive.
TEST(TargetRootTest, Normalisation) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real/sub");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  const std::string real = dir.str() + "/real";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  no/such/relative \n", "no/such/relative"},
      {"/no/such/../abs/", "/no/such/../abs/"},  // not cleaned when it does not exist
      {" " + dir.str() + "/link ", real},
      {dir.str() + "/real/sub/../.", real},
      {"\u00A0" + real + "\u3000", real},
  };
  for (const auto& [in, expected] : cases) {
    auto r = normalize_target_root(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->native(), expected) << in;
  }
  // Empty, ASCII-blank and Unicode-blank inputs are all rejected with the same message.
  for (const char* blank : {"", "   ", "\t\u00A0\n"}) {
    auto r = normalize_target_root(blank);
    ASSERT_FALSE(r) << "[" << blank << "]";
    EXPECT_EQ(r.error().message(), "target_root is required");
  }
}

// A path with an embedded NUL is returned exactly as given, neither cut at the NUL nor resolved,
// even though its prefix exists.
TEST(TargetRootTest, NulByteNeverMatchesAnExistingPath) {
  TempDir dir;
  const std::string text = dir.str() + std::string("\0x", 2);
  auto r = normalize_target_root(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->native(), text);
}

// Lists and maps give "[]" and "{}" when empty. Map keys, including nested ones, are sorted
// bytewise, so "B" precedes "a". An empty optional gives "null". Struct fields come in declared
// order, with null for absent values.
TEST(JsonColumnTest, ColumnTexts) {
  EXPECT_EQ(json_string(List{}).value(), "[]");
  EXPECT_EQ(json_string(List{"a", "\"q\""}).value(), R"(["a","\"q\""])");
  EXPECT_EQ(json_string(Artifacts{}).value(), "{}");
  EXPECT_EQ(json_string(Artifacts{{"b", {"1"}}, {"a", {}}, {"B", {"2"}}}).value(),
            R"({"B":["2"],"a":[],"b":["1"]})");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionRecovery>()).value(), "null");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionAction>()).value(), "null");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionAction>(
                            RuntimeDecisionAction{"do", std::nullopt, "why", "high"}))
                .value(),
            R"({"action":"do","command":null,"reason":"why","priority":"high"})");
  EXPECT_EQ(json_string(std::optional<RuntimeDecisionRecovery>(
                            RuntimeDecisionRecovery{"blocked", "r", "fix", std::nullopt}))
                .value(),
            R"({"kind":"blocked","reason":"r","fixCommand":"fix","retryCommand":null})");
  json::Object inner{{"d", 2}, {"c", 3}};
  json::Value v(json::Object{{"b", 1}, {"a", json::Value(inner)}});
  EXPECT_EQ(json_string(v).value(), R"({"a":{"c":3,"d":2},"b":1})");
}

// Parsing rejects null for a list or map and rejects trailing text, but allows surrounding
// whitespace, null for an optional, any key order and unknown keys. Column 27 in the error is the
// closing brace of the 27-character input, where the required priority was found missing.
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
  EXPECT_EQ(missing.error().message(), "missing field `priority` at line 1 column 27");
}

// The result is lowercase hex, 64 characters long.
TEST(DigestTest, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quor::db
