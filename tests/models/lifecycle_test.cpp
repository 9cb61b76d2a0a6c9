/*
 * Tests RuntimeLifecycle's spellings and parsing. Each variant has an API name, which the JSON
 * writers emit, and a legacy name that differs only for packet_created, written with a hyphen.
 * from_any accepts both after trimming ASCII and Unicode white space at either end. read_stored
 * reads strictly instead: it takes a JSON string or a one-member object with a null value, decodes
 * escapes, does no trimming, and reports failures with a line and column.
 */
#include "models/lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/json_record.h"

namespace quor {
namespace {

TEST(RuntimeLifecycle, Names) {
  struct Case {
    RuntimeLifecycle value;
    const char* api;
    const char* legacy;
  };
  const std::vector<Case> cases = {
      {RuntimeLifecycle::kIdle, "idle", "idle"},
      {RuntimeLifecycle::kPacketCreated, "packet_created", "packet-created"},
      {RuntimeLifecycle::kQueued, "queued", "queued"},
      {RuntimeLifecycle::kRunning, "running", "running"},
      {RuntimeLifecycle::kBlocked, "blocked", "blocked"},
      {RuntimeLifecycle::kFailed, "failed", "failed"},
      {RuntimeLifecycle::kCompleted, "completed", "completed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.api_name(), c.api);
    EXPECT_EQ(c.value.legacy_name(), c.legacy);
    // from_any accepts either spelling, so both must map back to the same variant.
    EXPECT_EQ(RuntimeLifecycle::from_any(c.api), c.value) << c.api;
    EXPECT_EQ(RuntimeLifecycle::from_any(c.legacy), c.value) << c.legacy;
    // Written as the API spelling, read back strictly.
    std::string text = json::write_direct(c.value);
    EXPECT_EQ(text, std::string("\"").append(c.api).append("\""));
    EXPECT_EQ(json::read_stored<RuntimeLifecycle>(text), c.value) << c.api;
  }
  // The dynamic-value path writes the same API spelling as write_direct.
  EXPECT_EQ(json::write(json::to_value(RuntimeLifecycle(RuntimeLifecycle::kPacketCreated))),
            "\"packet_created\"");
}

TEST(RuntimeLifecycle, FromAnyTrimsUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<RuntimeLifecycle> expected;
  };
  const std::optional<RuntimeLifecycle> none;
  // Only leading and trailing white space goes; matching is case-sensitive, an inner blank is
  // refused, and zero width space and the byte order mark are not trimmed, so those inputs fail
  // like any unknown name.
  const std::vector<Case> cases = {
      {"blanks and line feeds", " \n packet_created \t\r\n", RuntimeLifecycle::kPacketCreated},
      {"legacy spelling", "packet-created", RuntimeLifecycle::kPacketCreated},
      {"vertical tab and form feed", "\v\fqueued\f", RuntimeLifecycle::kQueued},
      {"next line and nbsp", "\xC2\x85\xC2\xA0running\xC2\xA0", RuntimeLifecycle::kRunning},
      {"ogham and en quad", "\xE1\x9A\x80\xE2\x80\x80idle\xE2\x80\x8A", RuntimeLifecycle::kIdle},
      {"separators",
       "\xE2\x80\xA8\xE2\x80\xA9"
       "failed\xE2\x80\xAF\xE2\x81\x9F",
       RuntimeLifecycle::kFailed},
      {"ideographic space",
       "\xE3\x80\x80"
       "completed\xE3\x80\x80",
       RuntimeLifecycle::kCompleted},
      {"empty", "", none},
      {"blank only", " \xE3\x80\x80 ", none},
      {"capitals", "PACKET_CREATED", none},
      {"unknown", "done", none},
      {"inner blank", "packet _created", none},
      {"zero width space is not white space", "\xE2\x80\x8Bidle", none},
      {"byte order mark is not white space", "\xEF\xBB\xBFidle", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuntimeLifecycle::from_any(c.text), c.expected) << c.name;
  }
}

TEST(RuntimeLifecycle, StrictReading) {
  struct Case {
    const char* text;
    std::optional<RuntimeLifecycle> expected;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("packet_created")", RuntimeLifecycle::kPacketCreated, ""},
      {R"({"queued":null})", RuntimeLifecycle::kQueued, ""},
      {R"( { "queued" : null } )", RuntimeLifecycle::kQueued, ""},
      {R"("pack\u0065t_created")", RuntimeLifecycle::kPacketCreated, ""},
      {R"(" idle")", std::nullopt,
       "unknown variant ` idle`, expected one of `idle`, `packet_created`, `queued`, `running`, "
       "`blocked`, `failed`, `completed` at line 1 column 7"},
      {R"({"queued":null,)", std::nullopt, "expected value at line 1 column 15"},
      {R"({"queued")", std::nullopt, "EOF while parsing an object at line 1 column 9"},
      {R"({"queued" 1})", std::nullopt, "expected `:` at line 1 column 11"},
      {"true", std::nullopt, "expected value at line 1 column 1"},
      {"[]", std::nullopt, "expected value at line 1 column 1"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = json::read_stored<RuntimeLifecycle>(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quor
