// Every file of the JSONTestSuite parsing corpus, read as stored text into a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/json_record.h"
#include "support/temp_dir.h"

namespace quor::json {
namespace {

// The parsing corpus sits under the test data directory that the build defines as
// QUOR_TEST_DATA_DIR.
const std::filesystem::path kSuite =
    std::filesystem::path(QUOR_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";

// Returns the corpus files whose names start with the given letter and an underscore: 'y' for
// texts that must be accepted, 'n' for texts that must be refused, and 'i' for open cases.
std::vector<std::filesystem::path> suite_files(char kind) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite)) {
    std::string name = entry.path().filename().string();
    // The size check needs at least one character after the two-character prefix before the first
    // two bytes are read.
    if (name.size() > 2 && name[0] == kind && name[1] == '_') files.push_back(entry.path());
  }
  // Directory iteration order is unspecified, so sorting keeps failure reports in a stable order.
  std::sort(files.begin(), files.end());
  return files;
}

// Gives "accepted" or the error's to_string text, which ends in "at line L column C", so a whole
// outcome can be compared as one string.
std::string outcome(const std::string& text) {
  auto r = read_stored<Value>(text);
  return r ? "accepted" : r.error().to_string();
}

TEST(JsonConformance, AcceptsEveryValidText) {
  auto files = suite_files('y');
  // The fixed counts make the test fail if corpus files go missing or new ones are added.
  ASSERT_EQ(files.size(), 95u);
  for (const auto& file : files) {
    auto r = read_stored<Value>(testing::read_file(file));
    EXPECT_TRUE(r) << file.filename() << ": " << r.error().to_string();
  }
}

TEST(JsonConformance, RefusesEveryInvalidText) {
  auto files = suite_files('n');
  // Every "n_" file must be refused; the error class and position are not checked here.
  ASSERT_EQ(files.size(), 188u);
  for (const auto& file : files) {
    auto r = read_stored<Value>(testing::read_file(file));
    EXPECT_FALSE(r) << file.filename() << " accepted";
  }
}

// Every cut of a valid text either reads or is refused; an end-of-input refusal
// stands at the end of the cut.
TEST(JsonConformance, TruncatedTextsStopAtTheEnd) {
  for (const auto& file : suite_files('y')) {
    std::string text = testing::read_file(file);
    // Tries every prefix shorter than the full text, from the empty string up.
    for (size_t n = 0; n < text.size(); ++n) {
      std::string cut = text.substr(0, n);
      auto r = read_stored<Value>(cut);
      // Prefixes that read fine, or that fail for some reason other than end of input, are
      // skipped.
      if (r || r.error().cls != ErrorClass::kEof) continue;
      size_t nl = cut.rfind('\n');
      size_t line = 1 + static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'));
      // The column counts the bytes after the last newline: for "[1,\n2", n is 5, the newline sits
      // at 3, and the column is 5 - 3 - 1 = 1; with no newline the column is n.
      size_t column = nl == std::string::npos ? n : n - nl - 1;
      EXPECT_EQ(r.error().line, line) << file.filename() << " cut at " << n;
      EXPECT_EQ(r.error().column, column) << file.filename() << " cut at " << n;
    }
  }
}

// The texts the grammar leaves open, with the answer this reader gives.
TEST(JsonConformance, ImplementationDefinedTexts) {
  // The expected answer for every "i_" file, given as the exact outcome string.
  const std::map<std::string, std::string> expected = {
      {"i_number_double_huge_neg_exp.json", "accepted"},
      {"i_number_huge_exp.json", "number out of range at line 1 column 136"},
      {"i_number_neg_int_huge_exp.json", "number out of range at line 1 column 9"},
      {"i_number_pos_double_huge_exp.json", "number out of range at line 1 column 10"},
      {"i_number_real_neg_overflow.json", "number out of range at line 1 column 15"},
      {"i_number_real_pos_overflow.json", "number out of range at line 1 column 14"},
      {"i_number_real_underflow.json", "accepted"},
      {"i_number_too_big_neg_int.json", "accepted"},
      {"i_number_too_big_pos_int.json", "accepted"},
      {"i_number_very_big_negative_int.json", "accepted"},
      {"i_object_key_lone_2nd_surrogate.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_1st_surrogate_but_2nd_missing.json",
       "lone leading surrogate in hex escape at line 1 column 9"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       "lone leading surrogate in hex escape at line 1 column 14"},
      {"i_string_UTF-16LE_with_BOM.json", "expected value at line 1 column 1"},
      {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_UTF8_surrogate_U+D800.json", "invalid unicode code point at line 1 column 4"},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       "lone leading surrogate in hex escape at line 1 column 10"},
      {"i_string_incomplete_surrogate_pair.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_incomplete_surrogates_escape_valid.json",
       "lone leading surrogate in hex escape at line 1 column 14"},
      {"i_string_invalid_lonely_surrogate.json",
       "lone leading surrogate in hex escape at line 1 column 9"},
      {"i_string_invalid_surrogate.json",
       "lone leading surrogate in hex escape at line 1 column 9"},
      {"i_string_invalid_utf-8.json", "invalid unicode code point at line 1 column 3"},
      {"i_string_inverted_surrogates_U+1D11E.json",
       "invalid unicode code point at line 1 column 8"},
      {"i_string_iso_latin_1.json", "invalid unicode code point at line 1 column 4"},
      {"i_string_lone_second_surrogate.json", "invalid unicode code point at line 1 column 8"},
      {"i_string_lone_utf8_continuation_byte.json",
       "invalid unicode code point at line 1 column 3"},
      {"i_string_not_in_unicode_range.json", "invalid unicode code point at line 1 column 4"},
      {"i_string_overlong_sequence_2_bytes.json", "invalid unicode code point at line 1 column 3"},
      {"i_string_overlong_sequence_6_bytes.json", "invalid unicode code point at line 1 column 3"},
      {"i_string_overlong_sequence_6_bytes_null.json",
       "invalid unicode code point at line 1 column 3"},
      {"i_string_truncated-utf-8.json", "invalid unicode code point at line 1 column 4"},
      {"i_string_utf16BE_no_BOM.json", "expected value at line 1 column 1"},
      {"i_string_utf16LE_no_BOM.json", "expected value at line 1 column 2"},
      {"i_structure_500_nested_arrays.json", "recursion limit exceeded at line 1 column 128"},
      {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
  };
  auto files = suite_files('i');
  // The counts must match, and each file must have an entry, so a new or renamed corpus file fails
  // the test.
  ASSERT_EQ(files.size(), expected.size());
  for (const auto& file : files) {
    std::string name = file.filename().string();
    std::string text = testing::read_file(file);
    std::string first = outcome(text);
    // Each text is read twice, so the test also checks that the same input always gives the same
    // answer.
    EXPECT_EQ(first, outcome(text)) << name;
    auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << name;
    EXPECT_EQ(first, it->second) << name;
  }
}

}  // namespace
}  // namespace quor::json
