/*
 * Checks how Error::report lays out a chain of context messages, and that message() returns only
 * the outermost one. A single cause is indented four spaces. Two or more causes are numbered from
 * 0, with the numbers right-aligned and any continuation lines lined up under the cause text.
 */
#include "models/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

// The chain is given outermost first, as Error::context builds it.
Error chain_of(const std::vector<std::string>& messages) {
  // The chain needs at least one message. For {"outer","middle","inner"}, the innermost "inner" is
  // built first, then "middle" and "outer" are added as context in that order.
  Error e(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e.context(*it);
  return e;
}

TEST(ErrorReport, CausesAreIndentedOrNumbered) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string report;
  };
  const std::vector<Case> cases{
      {"no cause",
       {"daemon requires --metadata-file <path>"},
       "daemon requires --metadata-file <path>"},
      {"one cause",
       {"failed to write /m.json", "Is a directory (os error 21)"},
       "failed to write /m.json\n\nCaused by:\n    Is a directory (os error 21)"},
      {"one cause of two lines",
       {"outer", "first\nsecond"},
       "outer\n\nCaused by:\n    first\n    second"},
      {"two causes",
       {"outer", "middle", "inner"},
       "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {"numbered cause of two lines",
       {"outer", "a\nb", "c"},
       "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const Case& c : cases) {
    const Error e = chain_of(c.chain);
    EXPECT_EQ(e.report(), c.report) << c.name;
    EXPECT_EQ(e.message(), c.chain.front()) << c.name;
  }
}

TEST(ErrorReport, ElevenCausesKeepTheNumberRightAligned) {
  std::vector<std::string> chain{"outer"};
  for (int i = 0; i < 11; ++i) chain.push_back(std::string("c").append(std::to_string(i)));
  const std::string report = chain_of(chain).report();
  // With eleven causes the numbers take two digits, so "9:" gets one extra leading space to line
  // up with "10:".
  EXPECT_NE(report.find("\n    9: c9\n   10: c10"), std::string::npos) << report;
}

}  // namespace
}  // namespace quor
