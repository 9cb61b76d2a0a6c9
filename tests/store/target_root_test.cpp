/*
 * Tests three text helpers: trimming Unicode white space, turning a path into UTF-8 text lossily,
 * and normalising a target root. A root is trimmed and, when it exists, resolved through symlinks
 * and dot segments. A root that does not exist is kept as given, apart from the trimming. A blank
 * root is refused.
 */
#include "store/target_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/text.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

using quor::testing::TempDir;

TEST(TrimTest, UnicodeWhiteSpaceAtBothEnds) {
  // Only the two ends are trimmed: inner spaces stay, and input made wholly of white space becomes
  // empty.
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

TEST(LossyTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\uFFFD";
  // Valid UTF-8 passes unchanged; each case fixes how many replacement characters its invalid
  // bytes become.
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

TEST(TargetRootTest, Normalisation) {
  TempDir dir;
  // A real directory plus a symlink to it lets the cases show symlink and ".." resolution.
  std::filesystem::create_directories(dir.path() / "real/sub");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  const std::string real = dir.str() + "/real";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  no/such/relative \n", "no/such/relative"},
      {"/no/such/../abs/", "/no/such/../abs/"},  // not cleaned when it does not exist
      {std::string(" ").append(dir.str()).append("/link "), real},
      {dir.str() + "/real/sub/../.", real},
      {std::string("\u00A0").append(real).append("\u3000"), real},
  };
  for (const auto& [in, expected] : cases) {
    auto r = normalize_target_root(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->native(), expected) << in;
  }
  // The last blank is white space only by the Unicode rules, so Unicode trimming decides that it
  // counts as blank.
  for (const char* blank : {"", "   ", "\t\u00A0\n"}) {
    auto r = normalize_target_root(blank);
    ASSERT_FALSE(r) << "[" << blank << "]";
    EXPECT_EQ(r.error().message(), "target_root is required");
  }
}

TEST(TargetRootTest, NulByteNeverMatchesAnExistingPath) {
  TempDir dir;
  // The string is built with an explicit length of 2 so the NUL stays in the path text, which then
  // comes back unchanged.
  const std::string text = dir.str() + std::string("\0x", 2);
  auto r = normalize_target_root(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->native(), text);
}

}  // namespace
}  // namespace quor::db
