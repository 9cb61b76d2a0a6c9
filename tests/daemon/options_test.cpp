/*
 * Tests parse_options on argument lists that begin with the command word, pinning the exact report
 * of each refusal and the values it reads. The refusal cases show which problem is reported when
 * several are present. The accepted cases show that values are taken verbatim, that absent options
 * stay empty and that a repeated option keeps its last value.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quor::daemon {
namespace {

// One refusal case: name labels the case in failure messages, args is the whole argument list, and
// report is the exact text the error must give.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* report;
};

// The order shows the precedence: "daemon --verbose" reports the unknown argument rather than the
// missing metadata file, so arguments are checked before the final metadata check. "caller surface
// without value" likewise reports the missing value before the missing metadata. In the last case,
// the invalid byte is shown in the report as the three-byte UTF-8 replacement character.
TEST(ParseOptions, RefusesWithTheFirstProblem) {
  const Refusal cases[] = {
      {"nothing", {}, "usage: quor-control-runtime daemon --metadata-file <path>"},
      {"option as command",
       {"--metadata-file", "/m"},
       "unsupported runtime command: --metadata-file"},
      {"command in other case", {"Daemon"}, "unsupported runtime command: Daemon"},
      {"command with blank", {"daemon "}, "unsupported runtime command: daemon "},
      {"empty command", {""}, "unsupported runtime command: "},
      {"daemon alone", {"daemon"}, "daemon requires --metadata-file <path>"},
      {"metadata without value", {"daemon", "--metadata-file"}, "--metadata-file requires a value"},
      {"launch mode without value",
       {"daemon", "--metadata-file", "/m", "--launch-mode"},
       "--launch-mode requires a value"},
      {"caller surface without value",
       {"daemon", "--caller-surface"},
       "--caller-surface requires a value"},
      {"packaging without value",
       {"daemon", "--packaging-source-category"},
       "--packaging-source-category requires a value"},
      {"binary path without value", {"daemon", "--binary-path"}, "--binary-path requires a value"},
      {"triple without value", {"daemon", "--target-triple"}, "--target-triple requires a value"},
      {"unknown before missing metadata",
       {"daemon", "--verbose"},
       "unsupported runtime argument: --verbose"},
      {"unknown after metadata",
       {"daemon", "--metadata-file", "/m", "extra"},
       "unsupported runtime argument: extra"},
      {"joined with equals",
       {"daemon", "--metadata-file=/m"},
       "unsupported runtime argument: --metadata-file=/m"},
      {"short option", {"daemon", "-h"}, "unsupported runtime argument: -h"},
      {"help", {"daemon", "--help"}, "unsupported runtime argument: --help"},
      // The launch mode swallows "--metadata-file"; "/m" is then a stray argument.
      {"option taken as value",
       {"daemon", "--launch-mode", "--metadata-file", "/m"},
       "unsupported runtime argument: /m"},
      {"not UTF-8",
       {"daemon", "--metadata-file", "/m\xff"},
       "argument is not valid UTF-8: /m\xEF\xBF\xBD"},
  };
  // Each case runs on its own. An empty cause list means every refusal is a single error with no
  // wrapped context.
  for (const Refusal& c : cases) {
    auto r = parse_options(c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().report(), c.report) << c.name;
    EXPECT_TRUE(r.error().causes().empty()) << c.name;
  }
}

// A value is always the next token, whatever it looks like. "--packaging-source-category" takes
// "--caller-surface" as its value, and the second "--caller-surface" then takes "c". The empty
// binary path is kept as a present, empty value.
TEST(ParseOptions, ReadsEveryOptionInAnyOrder) {
  std::vector<std::string> args{"daemon",
                                "--target-triple",
                                "t",
                                "--binary-path",
                                "",
                                "--metadata-file",
                                "rel/daemon.json",
                                "--packaging-source-category",
                                "--caller-surface",
                                "--caller-surface",
                                "c",
                                "--launch-mode",
                                "l"};
  auto r = parse_options(args);
  // The refusal's report is printed so that an unexpected refusal is readable in the failure.
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->metadata_file, "rel/daemon.json");
  EXPECT_EQ(r->launch_mode, std::optional<std::string>("l"));
  EXPECT_EQ(r->caller_surface, std::optional<std::string>("c"));
  // The option-like token is stored as a plain value, not read as an option.
  EXPECT_EQ(r->packaging_source_category, std::optional<std::string>("--caller-surface"));
  EXPECT_EQ(r->binary_path, std::optional<std::string>(""));
  EXPECT_EQ(r->target_triple, std::optional<std::string>("t"));
}

// "/a" and "x" are overwritten by the later "/b" and "y", so the last repeat wins and no duplicate
// is refused.
TEST(ParseOptions, AbsentOptionsStayAbsentAndTheLastRepeatCounts) {
  std::vector<std::string> args{"daemon", "--metadata-file", "/a", "--launch-mode",
                                "x",      "--metadata-file", "/b", "--launch-mode",
                                "y"};
  auto r = parse_options(args);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->metadata_file, "/b");
  EXPECT_EQ(r->launch_mode, std::optional<std::string>("y"));
  // Options that are never given are nullopt, not empty strings. The empty-string binary path
  // above shows the two are kept apart.
  EXPECT_FALSE(r->caller_surface.has_value());
  EXPECT_FALSE(r->packaging_source_category.has_value());
  EXPECT_FALSE(r->binary_path.has_value());
  EXPECT_FALSE(r->target_triple.has_value());
}

}  // namespace
}  // namespace quor::daemon
