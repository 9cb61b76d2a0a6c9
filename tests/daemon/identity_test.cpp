/*
 * Exercises building the runtime identity and writing the daemon metadata file as direct calls.
 * The start time and executable path are passed in, so results are exact. identity_with leaves
 * every option absent except the executable path and the binary-path option, which isolates
 * defaults and path fallbacks. Metadata tests then check the file's exact text, that it replaces
 * existing contents, where a relative path lands, and the reports for filesystem failures.
 */
#include "daemon/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quor::daemon {
namespace {

using quor::testing::read_file;
using quor::testing::TempDir;
using quor::testing::write_file;

// The digest the tests expect for a file containing the three bytes "abc".
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Positional order is metadata path, launch mode, caller surface, packaging category, binary-path
// option, target triple, reported executable path, and start seconds.
RuntimeIdentity identity_with(const std::optional<std::filesystem::path>& exe,
                              std::optional<std::string> binary_path,
                              int64_t seconds = 1700000000) {
  return make_runtime_identity("rel/daemon.json", std::nullopt, std::nullopt, std::nullopt,
                               std::move(binary_path), std::nullopt, exe, seconds);
}

// With no options given, the defaults fill in, and the start time is the seconds as decimal text.
TEST(RuntimeIdentity, DefaultsAndFixedValues) {
  TempDir dir;
  write_file(dir / "exe", "abc");
  RuntimeIdentity id = identity_with(dir / "exe", std::nullopt);
  EXPECT_EQ(id.launch_mode, "direct-binary");
  EXPECT_EQ(id.caller_surface, "cli");
  EXPECT_EQ(id.packaging_source_category, "env-override");
  EXPECT_EQ(id.binary_path, (dir / "exe").string());
  EXPECT_EQ(id.binary_sha256, kAbcSha256);
  EXPECT_EQ(id.runtime_version, "0.1.0");
  EXPECT_EQ(id.target_triple, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(id.started_at, "1700000000");
  EXPECT_EQ(id.metadata_path, "rel/daemon.json");
}

// A given text, even an empty one, replaces its default.
TEST(RuntimeIdentity, GivenTextsReplaceDefaultsEvenWhenEmpty) {
  RuntimeIdentity id =
      make_runtime_identity("m.json", "", "ide", "bundle", std::nullopt, "arm", std::nullopt, 5);
  EXPECT_EQ(id.launch_mode, "");
  EXPECT_EQ(id.caller_surface, "ide");
  EXPECT_EQ(id.packaging_source_category, "bundle");
  EXPECT_EQ(id.target_triple, "arm");
  EXPECT_EQ(id.started_at, "5");
  EXPECT_EQ(id.metadata_path, "m.json");
}

// The reported executable path always beats the option, which is used only when no path is
// reported. A missing file or a directory gives "unavailable" as the digest, and the invalid byte
// 0xFF is replaced by U+FFFD in the path text.
TEST(RuntimeIdentity, ExecutablePathFallbacks) {
  TempDir dir;
  write_file(dir / "exe", "abc");
  write_file(dir / "other", "other bytes");
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> exe;
    std::optional<std::string> binary_path;
    std::string want_path;
    std::string want_sha;
  };
  const Case cases[] = {
      {"reported path wins over the option", dir / "exe", (dir / "other").string(),
       (dir / "exe").string(), kAbcSha256},
      {"option when the system cannot tell", std::nullopt, (dir / "exe").string(),
       (dir / "exe").string(), kAbcSha256},
      {"option naming a missing file", std::nullopt, (dir / "missing").string(),
       (dir / "missing").string(), "unavailable"},
      {"unreadable reported path", dir / "missing", std::nullopt, (dir / "missing").string(),
       "unavailable"},
      {"a directory cannot be digested", dir.path(), std::nullopt, dir.str(), "unavailable"},
      {"invalid UTF-8 replaced in the text", std::filesystem::path("/nowhere/\xff"), std::nullopt,
       "/nowhere/\xEF\xBF\xBD", "unavailable"},
  };
  for (const Case& c : cases) {
    RuntimeIdentity id = identity_with(c.exe, c.binary_path);
    EXPECT_EQ(id.binary_path, c.want_path) << c.name;
    EXPECT_EQ(id.binary_sha256, c.want_sha) << c.name;
  }
}

// A negative clock value is written as "0".
TEST(RuntimeIdentity, ClockBeforeEpochGivesZero) {
  EXPECT_EQ(identity_with(std::nullopt, std::nullopt, -30).started_at, "0");
}

// The executable path comes from /proc/self/exe, so "/ignored" has no effect; the digest is 64
// lowercase hex characters.
TEST(RuntimeIdentity, BuiltFromTheRunningExecutable) {
  auto id = build_runtime_identity("m.json", std::nullopt, std::nullopt, std::nullopt, "/ignored",
                                   std::nullopt);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->binary_path, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(id->binary_sha256.size(), 64u);
  EXPECT_EQ(id->binary_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id->started_at, "0");
}

// The launch mode holds a quote, a backslash and a tab to exercise JSON escaping. The executable
// path does not exist, so the digest reads "unavailable".
RuntimeDaemonMetadata sample_metadata(const std::string& metadata_path) {
  RuntimeIdentity id = make_runtime_identity(metadata_path, "mode \"q\" \\ \t", std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt,
                                             std::filesystem::path("/opt/q/exe"), 1700000000);
  return make_metadata(id, 4242, 54321);
}

TEST(Metadata, WritesPrettyTextWithFinalNewlineAndCreatesTheTree) {
  TempDir dir;
  std::filesystem::path path = dir / "a/b/c/daemon.json";
  ASSERT_TRUE(write_metadata(path, sample_metadata(path.string())).has_value());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"port\": 54321,\n"
            "  \"baseUrl\": \"http://127.0.0.1:54321\",\n"
            "  \"startedAt\": \"1700000000\",\n"
            "  \"launchMode\": \"mode \\\"q\\\" \\\\ \\t\",\n"
            "  \"callerSurface\": \"cli\",\n"
            "  \"packagingSourceCategory\": \"env-override\",\n"
            "  \"binaryPath\": \"/opt/q/exe\",\n"
            "  \"binarySha256\": \"unavailable\",\n"
            "  \"runtimeVersion\": \"0.1.0\",\n"
            "  \"targetTriple\": \"x86_64-unknown-linux-gnu\",\n"
            "  \"metadataPath\": \"" +
                path.string() +
                "\"\n"
                "}\n");
}

// A shorter file replacing a 5000-byte one must leave no old bytes after the closing brace.
TEST(Metadata, ReplacesAnExistingLongerFile) {
  TempDir dir;
  write_file(dir / "daemon.json", std::string(5000, 'x'));
  ASSERT_TRUE(write_metadata(dir / "daemon.json", sample_metadata("daemon.json")).has_value());
  std::string text = read_file(dir / "daemon.json");
  EXPECT_TRUE(text.starts_with("{\n  \"pid\": 4242,")) << text;
  EXPECT_TRUE(text.ends_with("\"metadataPath\": \"daemon.json\"\n}\n")) << text;
}

// A bare name with no parent directory is written in the current directory. The working directory
// is restored before the assertions, so a failure cannot leave it changed.
TEST(Metadata, BareFileNameLandsInTheWorkingDirectory) {
  TempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto written = write_metadata("daemon.json", sample_metadata("daemon.json"));
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written.has_value()) << written.error().report();
  EXPECT_TRUE(read_file(dir / "daemon.json").ends_with("\"metadataPath\": \"daemon.json\"\n}\n"));
}

// Creating under a regular file fails with EEXIST, and a deeper path fails with ENOTDIR; each
// names the directory it could not create. Writing onto a directory fails with EISDIR.
TEST(Metadata, FailuresNameThePathWithTheSystemCause) {
  TempDir dir;
  write_file(dir / "plain", "x");
  std::filesystem::create_directories(dir / "taken.json");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string report;
  };
  const Case cases[] = {
      {"parent is a regular file", dir / "plain/daemon.json",
       "failed to create " + (dir / "plain").string() +
           "\n\nCaused by:\n    File exists (os error 17)"},
      {"ancestor is a regular file", dir / "plain/sub/daemon.json",
       "failed to create " + (dir / "plain/sub").string() +
           "\n\nCaused by:\n    Not a directory (os error 20)"},
      {"file is a directory", dir / "taken.json",
       "failed to write " + (dir / "taken.json").string() +
           "\n\nCaused by:\n    Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto r = write_metadata(c.path, sample_metadata(c.path.string()));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().report(), c.report) << c.name;
  }
}

}  // namespace
}  // namespace quor::daemon
