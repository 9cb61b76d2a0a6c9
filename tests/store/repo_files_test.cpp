// What a cloned repository can plant under ".agent" (links, FIFOs, devices, huge
// files) neither blocks nor misleads the readers and writers of its files.
#include "store/repo_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/schema.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"

namespace quor::db {
namespace {

namespace fs = std::filesystem;
using quor::testing::make_fifo;
using quor::testing::make_sparse_file;
using quor::testing::read_file;
using quor::testing::TempDir;
using quor::testing::write_file;

// Returns the last entry of the error's cause chain, or the message itself when there is none;
// open_connection's errors keep the OS error as a cause beneath their own message.
std::string cause_of(const Error& e) {
  return e.causes().empty() ? e.message() : e.causes().back();
}

// Each node a repository may hold is planted beside one plain file and read through
// read_repo_file: only regular files of at most kRepoFileLimit bytes, reached directly or through
// a symlink, come back as text.
TEST(RepoFilesTest, ReadTakesOnlyBoundedRegularFiles) {
  TempDir dir;
  write_file(dir / "plain.json", "{}\n");
  make_fifo(dir / "fifo");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("/dev/stdin", dir / "stdin");
  fs::create_symlink(dir / "plain.json", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory(dir / "dir");
  // The two sizes differ by one byte, so the limit is inclusive: exactly kRepoFileLimit bytes
  // reads, and one byte more fails.
  make_sparse_file(dir / "at-limit", static_cast<off_t>(kRepoFileLimit));
  make_sparse_file(dir / "past-limit", static_cast<off_t>(kRepoFileLimit + 1));

  struct Case {
    const char* name;
    const char* cause;  // empty: read
  };
  // An empty cause marks a read that must succeed; any other is the exact message expected. The
  // FIFO and the link to /dev/zero fail alike, so neither a pipe nor an endless stream is read.
  const Case cases[] = {
      {"plain.json", ""},
      {"link", ""},
      {"at-limit", ""},
      {"fifo", "Invalid argument (os error 22)"},
      {"zero", "Invalid argument (os error 22)"},
      {"dir", "Is a directory (os error 21)"},
      {"dangling", "No such file or directory (os error 2)"},
      {"past-limit", "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    auto r = read_repo_file(dir / c.name);
    if (*c.cause == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.cause) << c.name;
    }
  }
  // The file at the limit comes back whole, not cut short at some smaller size.
  EXPECT_EQ(*read_repo_file(dir / "link"), "{}\n");
  EXPECT_EQ(read_repo_file(dir / "at-limit")->size(), kRepoFileLimit);
  // Whatever standard input is here (a terminal, a pipe, /dev/null), it is no file to read.
  struct stat st;
  // The stdin link is only checked when stat shows no regular file, since a runner may redirect
  // standard input from a file, which would then read like any other.
  if (::stat("/dev/stdin", &st) == 0 && !S_ISREG(st.st_mode)) {
    EXPECT_FALSE(read_repo_file(dir / "stdin"));
  }
}

// Pins the constant to its value, so any change to the limit has to change this test too.
TEST(RepoFilesTest, LimitIsTheRequestBodyLimit) { EXPECT_EQ(kRepoFileLimit, 52'428'800u); }

TEST(RepoFilesTest, WriteGoesIntoRegularFilesOnly) {
  TempDir dir;
  const fs::path state = dir / ".agent/state";
  fs::create_directories(state);
  write_file(dir / "victim", "keep\n");
  fs::create_symlink(dir / "victim", state / "linked.json");
  make_fifo(state / "fifo.json");
  write_file(state / "old.json", "a much longer earlier text\n");

  // The link is refused rather than followed, and the file it points at keeps its text.
  EXPECT_EQ(write_repo_file(state / "linked.json", "x").error().message(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "victim"), "keep\n");

  // Without a reader the open would wait; with one, the text must still not go in.
  EXPECT_EQ(write_repo_file(state / "fifo.json", "x").error().message(),
            "No such device or address (os error 6)");
  // O_NONBLOCK lets this reader open with no writer present; while it stays open a writer's open
  // of the FIFO can succeed, which is why the second attempt fails with another error than the
  // first.
  const int reader = ::open((state / "fifo.json").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_repo_file(state / "fifo.json", "x").error().message(),
            "Invalid argument (os error 22)");
  char byte;
  // A read of zero bytes is end of file: no writer holds the FIFO and no byte was queued, so none
  // of the text reached it.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  // The old text is longer than the new, so reading back exactly the new text shows the file was
  // truncated rather than overwritten in place.
  ASSERT_TRUE(write_repo_file(state / "old.json", "new\n"));
  EXPECT_EQ(read_file(state / "old.json"), "new\n");
  ASSERT_TRUE(write_repo_file(dir / "fresh/.agent/state/new.json", "made\n"));
  EXPECT_EQ(read_file(dir / "fresh/.agent/state/new.json"), "made\n");
}

// Links either .agent or .agent/state into another project, each round in a fresh directory; both
// the direct write and open_connection must stop at the link, and the other project's state
// directory stays empty.
TEST(RepoFilesTest, LinkedStateDirectoryIsNeverUsed) {
  for (const char* linked : {".agent", ".agent/state"}) {
    TempDir dir;
    const fs::path other = dir / "other-project";
    fs::create_directories(other / ".agent/state");
    const fs::path root = dir / "repo";
    fs::create_directories((root / linked).parent_path());
    fs::create_symlink(other / linked, root / linked);

    EXPECT_EQ(write_repo_file(root / ".agent/state/workflow.json", "x").error().message(),
              "Too many levels of symbolic links (os error 40)")
        << linked;
    auto conn = open_connection(root);
    ASSERT_FALSE(conn) << linked;
    // open_connection names the state directory it failed to create, while the OS error stays as
    // the innermost cause.
    EXPECT_EQ(conn.error().message(), "failed to create " + (root / ".agent/state").string())
        << linked;
    EXPECT_EQ(cause_of(conn.error()), "Too many levels of symbolic links (os error 40)") << linked;
    EXPECT_TRUE(fs::is_empty(other / ".agent/state")) << linked;
  }
}

// The database file is a symlink first to an existing file, then to a missing one; both opens
// fail, the existing file keeps its bytes and no file appears at the missing target.
TEST(RepoFilesTest, LinkedDatabaseFileIsNeverOpened) {
  TempDir dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root / ".agent/state");
  const fs::path db = root / ".agent/state/runtime.sqlite3";
  write_file(dir / "other.sqlite3", "not touched\n");
  for (const fs::path& target : {dir / "other.sqlite3", dir / "nowhere.sqlite3"}) {
    // Clears the previous round's link; on the first round nothing is there and remove just
    // returns false.
    fs::remove(db);
    fs::create_symlink(target, db);
    auto conn = open_connection(root);
    ASSERT_FALSE(conn) << target;
    EXPECT_EQ(conn.error().message(), "failed to open runtime database at " + db.string());
  }
  EXPECT_EQ(read_file(dir / "other.sqlite3"), "not touched\n");
  EXPECT_FALSE(fs::exists(dir / "nowhere.sqlite3"));
}

}  // namespace
}  // namespace quor::db
