/*
 * Checks how read_query fills a record from URL query text, using the Record specializations below
 * to map each query key to a field. Pairs are split on '&', each pair is split at its first '=',
 * and keys and values are percent-decoded with '+' read as a space. Unknown keys are skipped,
 * while missing required fields, duplicate keys and bad integer text are refused. Each failure's
 * message() text is compared exactly. Invalid UTF-8 left after decoding is replaced, not refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_record.h"
#include "models/query_reader.h"

namespace quor::json {
namespace {

struct EventsQuery {
  std::string target_root;
  // Optional, so an absent afterRevision reads as nullopt, while a present but empty or unparsable
  // one is refused.
  std::optional<int64_t> after_revision;
};

struct GraphQuery {
  std::string target_root;
  // An empty nodeId= value reads as an empty string, which is distinct from the nullopt that an
  // absent key gives.
  std::optional<std::string> node_id;
};

}  // namespace
}  // namespace quor::json

template <>
struct quor::json::Record<quor::json::EventsQuery> {
  using R = quor::json::EventsQuery;
  static constexpr std::string_view kName = "ListExecutionEventsQuery";
  // These key strings must match the decoded query keys exactly, so TargetRoot does not fill
  // target_root.
  static constexpr std::array kFields{json::field<&R::target_root>("targetRoot"),
                                      json::field<&R::after_revision>("afterRevision")};
};

template <>
struct quor::json::Record<quor::json::GraphQuery> {
  using R = quor::json::GraphQuery;
  static constexpr std::string_view kName = "RepoGraphQuery";
  static constexpr std::array kFields{json::field<&R::target_root>("targetRoot"),
                                      json::field<&R::node_id>("nodeId")};
};

namespace quor::json {
namespace {

TEST(JsonQueryReader, EventsQuery) {
  struct Case {
    const char* query;
    std::string root;              // when read
    std::optional<int64_t> after;  // when read
    std::string error;             // empty when read
  };
  // Trace of the first case: %2F decodes to '/', '+' to a space and %2B to '+', so the revision
  // text is "+3" and parses to 3. An undecoded +3 becomes " 3" and is refused as an invalid digit.
  // Malformed escapes such as %zz or a lone % stay as literal text. A key alone with no '=' gives
  // an empty value. An overflowing number is reported as too large even when a stray character
  // follows it.
  const std::vector<Case> cases = {
      {"targetRoot=%2Frepo+x&afterRevision=%2B3", "/repo x", 3, ""},
      {"targetRoot=%2Fr&afterRevision=-5", "/r", -5, ""},
      {"targetRoot=%2Fr&limit=3", "/r", std::nullopt, ""},
      {"targetRoot", "", std::nullopt, ""},
      {"&&targetRoot=a=b&&", "a=b", std::nullopt, ""},
      {"target%52oot=x", "x", std::nullopt, ""},
      {"TargetRoot=x", "", std::nullopt, "missing field `targetRoot`"},
      {"targetRoot=%zz%2%", "%zz%2%", std::nullopt, ""},
      {"targetRoot=a&afterRevision=9223372036854775807", "a", INT64_MAX, ""},
      {"targetRoot=a&afterRevision=-9223372036854775808", "a", INT64_MIN, ""},
      {"targetRoot=a&afterRevision=+3", "", std::nullopt, "invalid digit found in string"},
      {"targetRoot=a&afterRevision=", "", std::nullopt, "cannot parse integer from empty string"},
      {"targetRoot=a&afterRevision", "", std::nullopt, "cannot parse integer from empty string"},
      {"targetRoot=a&afterRevision=%2D", "", std::nullopt, "invalid digit found in string"},
      {"targetRoot=a&afterRevision=1.0", "", std::nullopt, "invalid digit found in string"},
      {"targetRoot=a&afterRevision=9223372036854775808", "", std::nullopt,
       "number too large to fit in target type"},
      {"targetRoot=a&afterRevision=-9223372036854775809", "", std::nullopt,
       "number too small to fit in target type"},
      {"targetRoot=a&afterRevision=99999999999999999999x", "", std::nullopt,
       "number too large to fit in target type"},
      {"targetRoot=a&targetRoot=b", "", std::nullopt, "duplicate field `targetRoot`"},
      {"afterRevision=1&afterRevision=2&targetRoot=a", "", std::nullopt,
       "duplicate field `afterRevision`"},
      {"afterRevision=2", "", std::nullopt, "missing field `targetRoot`"},
      {"", "", std::nullopt, "missing field `targetRoot`"},
  };
  for (const Case& c : cases) {
    auto r = read_query<EventsQuery>(c.query);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is only
      // reached when r holds an error.
      ASSERT_TRUE(r) << c.query << ": " << r.error().message();
      EXPECT_EQ(r->target_root, c.root) << c.query;
      EXPECT_EQ(r->after_revision, c.after) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().message(), c.error) << c.query;
    }
  }
}

TEST(JsonQueryReader, EmptyTextIsAValue) {
  auto r = read_query<GraphQuery>("targetRoot=%2Fr&nodeId=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_id, "");
  auto absent = read_query<GraphQuery>("targetRoot=%2Fr");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->node_id, std::nullopt);
  // The word null has no special meaning in query text and is kept as a literal string.
  auto null_text = read_query<GraphQuery>("targetRoot=null&nodeId=null");
  ASSERT_TRUE(null_text);
  EXPECT_EQ(null_text->node_id, "null");
}

TEST(JsonQueryReader, InvalidUtf8BecomesReplacement) {
  // UTF-8 bytes of U+FFFD, the replacement character substituted for invalid input.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* query;
    std::string root;
  };
  // These cases fix how many replacements each broken input yields. A truncated sequence gives one
  // replacement. An invalid lead, an encoded surrogate or a lead above the Unicode range gives one
  // replacement per byte.
  const std::vector<Case> cases = {
      {"targetRoot=%C3%A9", "\xC3\xA9"},
      {"targetRoot=%FF", fffd},
      {"targetRoot=a%E2%82b", "a" + fffd + "b"},               // truncated sequence: one
      {"targetRoot=%F0%9F%98", fffd},                          // truncated four-byte: one
      {"targetRoot=%C0%80", fffd + fffd},                      // invalid lead, lone continuation
      {"targetRoot=%ED%A0%80", fffd + fffd + fffd},            // encoded surrogate
      {"targetRoot=%F4%90%80%80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"targetRoot=%EF%BB%BFx", "\xEF\xBB\xBFx"},              // a BOM stays
  };
  for (const Case& c : cases) {
    auto r = read_query<GraphQuery>(c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->target_root, c.root) << c.query;
  }
}

}  // namespace
}  // namespace quor::json
