/*
 * Table-driven tests of the text helpers: is_utf8 accepts or rejects whole strings, utf8_step
 * reads one sequence and reports its code point, where it ends and where it broke, iequals
 * compares with ASCII-only case folding, and hex_value and hex_lower convert single digits and
 * byte runs.
 */
#include "models/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

TEST(Utf8Test, WellFormedOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases{
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"noncharacter U+FFFF", "\xEF\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"cut short", "a\xE2\x82", false},
      {"ascii after a lead", "\xC3x", false},
  };
  // Each expectation streams the case name, so a failure shows which input disagreed.
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.name;
}

// Where a reader reports the fault: the lead byte when it cannot start a sequence, the
// byte that cannot continue it, or the end when the text stops first.
TEST(Utf8Test, StepNamesTheBreakingByte) {
  struct Case {
    const char* name;
    std::string text;
    size_t end;
    size_t broken_at;
  };
  const std::vector<Case> cases{
      {"invalid lead at the end", "a\x80", 2, 1},
      {"invalid lead", "a\xFFz", 2, 1},
      {"bad second byte", "a\xE2x", 2, 2},
      {"bad third byte", "a\xE2\x82x", 3, 3},
      {"bad second byte range", "a\xE0\x80\x80", 2, 2},
      {"cut short", "a\xF0\x9F\x98", 4, 4},
  };
  for (const Case& c : cases) {
    // Every case starts reading at offset 1, after one ASCII byte, so end and broken_at are
    // offsets into the whole string; in "cut short" the text stops at 4, so both equal its length.
    Utf8Step step = utf8_step(c.text, 1);
    EXPECT_LT(step.code_point, 0) << c.name;
    EXPECT_EQ(step.end, c.end) << c.name;
    EXPECT_EQ(step.broken_at, c.broken_at) << c.name;
  }
  // A valid sequence read from offset 1 gives its code point and an end just past its last byte,
  // here offset 4.
  Utf8Step euro = utf8_step("x\xE2\x82\xAC", 1);
  EXPECT_EQ(euro.code_point, 0x20AC);
  EXPECT_EQ(euro.end, 4u);
}

TEST(TextTest, AsciiCaseFreeEquality) {
  EXPECT_TRUE(iequals("LocalHost", "localhost"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("localhost", "localhos"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // É and é: ASCII only
  EXPECT_FALSE(iequals("[", "{"));                // 0x5B and 0x7B differ by the case bit
}

TEST(TextTest, HexDigits) {
  const std::string digits = "09afAFg/:@`G";
  // values pairs with digits index for index; the characters just outside each digit range map to
  // -1.
  const std::vector<int> values{0, 9, 10, 15, 10, 15, -1, -1, -1, -1, -1, -1};
  for (size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(hex_value(digits[i]), values[i]) << digits[i];
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  // An empty byte span gives an empty string.
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace quor
